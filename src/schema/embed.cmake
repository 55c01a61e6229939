# Writes OUT, a C++ source that defines schema::Files() over FILES (paths
# under BASE), each file's content as a raw string literal.
set(delim "tavsql")
set(body "")
foreach(f IN LISTS FILES)
  file(RELATIVE_PATH rel ${BASE} ${f})
  file(READ ${f} content)
  string(FIND "${content}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${rel} contains the literal's closing sequence )${delim}\"")
  endif()
  string(APPEND body "    {\"${rel}\"sv, R\"${delim}(${content})${delim}\"sv},\n")
endforeach()
set(out "// Generated from the migration files by embed.cmake: do not edit.\n")
string(APPEND out "#include \"schema/schema.hpp\"\n\nnamespace schema {\n\n")
# Literals with their length (sv): the table is constant, built by the
# compiler rather than measured at every start.
string(APPEND out "namespace {\nusing namespace std::string_view_literals;\n\nconstexpr dbmigrate::File files[] = {\n${body}    {\"\"sv, \"\"sv},\n};\n}  // namespace\n\n")
string(APPEND out "std::span<const dbmigrate::File> Files() { return std::span(files).first(std::size(files) - 1); }\n\n")
string(APPEND out "}  // namespace schema\n")
# Rewrite only on a change, so that nothing depending on it rebuilds for nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL out)
    return()
  endif()
endif()
file(WRITE ${OUT} "${out}")
