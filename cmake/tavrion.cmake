# tav_library(<target> [TOGETHER <files...>] DEPS <targets...>): one static
# library from the .cpp files of the current folder. The files named
# TOGETHER come first, so that they are compiled in one batch: those that
# read a heavy header no other file reads.
function(tav_library target)
  cmake_parse_arguments(ARG "" "" "TOGETHER;DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(ARG_TOGETHER)
    list(TRANSFORM ARG_TOGETHER PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    list(REMOVE_ITEM srcs ${ARG_TOGETHER})
    list(PREPEND srcs ${ARG_TOGETHER})
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# The `tavrion` the whole-program tests start: this tree's own, or another
# tree's (the ThreadSanitizer tree builds only the tests it runs and starts
# the plain build's program).
set(TAVRION_TEST_PROGRAM "" CACHE FILEPATH "the tavrion program the tests start (default: this tree's)")

# The exit status of a test that skipped: CTest counts it as skipped, never
# as passed (the test programs' main gives it when a case skipped and none
# failed).
set(TAVRION_TEST_SKIP_CODE 77)

# The options of test code: no optimisation, since a test's own code is
# checks and fixtures that the optimiser makes half again as dear to build
# and no faster to run (the code under test keeps the build's level, in the
# sanitizers' builds too); and no warning for a fixture in an anonymous
# namespace that is the base of a test's class, which GCC gives once the
# file is compiled together with its neighbours.
function(tav_test_code target)
  target_compile_options(${target} PRIVATE -O0
                                           $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# Test programs link with gold where there is one: about half the time of
# the default linker for programs that pull in most of the tree. The
# programs themselves keep the default linker, whose packed relocations
# gold does not make.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold TAVRION_HAVE_GOLD)

# How much longer the programs take in a sanitizer's build: the bound on a
# test program's time is given this much more room there (the tests' own
# waits scale likewise, testing_support::Slowdown).
if(TAVRION_SANITIZE)
  set(TAVRION_TEST_SLOWDOWN 5)
else()
  set(TAVRION_TEST_SLOWDOWN 1)
endif()

# More room for every test, for runs that ask more of them
# (TAVRION_RACE_ROUNDS): the bounds are multiplied by it.
set(TAVRION_TEST_TIME_SCALE 1 CACHE STRING "factor on every test's bound on its time")

# tav_test_bound(<test> <seconds>): the bound on a test's time in the plain
# build, scaled in a sanitizer's and by TAVRION_TEST_TIME_SCALE. Past it
# the launcher names what runs, sends the program SIGTERM (it names its
# running case) and SIGKILL to all of its processes 15 s later; CTest's own
# TIMEOUT, a minute beyond, only stands behind it.
function(tav_test_bound test seconds)
  math(EXPR bound "${seconds} * ${TAVRION_TEST_SLOWDOWN} * ${TAVRION_TEST_TIME_SCALE}")
  math(EXPR backstop "${bound} + 60")
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "TAVRION_TEST_TIMEOUT=${bound}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${backstop})
endfunction()

# The command that runs a test that is a script (one that lays roots of its
# own, or builds) in the launcher's namespaces with the host's files as
# they are: within the bound tav_test_bound gives it, and nothing it
# started outlives it.
set(TAVRION_SCRIPT_TEST $<TARGET_FILE:tavrion-test-root> --host-files --)

# tav_test(<name> TIMEOUT <seconds> [DIRS <folders...>] DEPS <targets...>):
# one GoogleTest program from the *_test.cpp files of the current folder, or
# of the folders named (relative to it), run by CTest in a root of its own
# (tavrion-test-root), within TIMEOUT seconds: about five times the longest
# it took beside other work on eight cores, at least three minutes, which
# leaves a loaded machine of two cores room. Small tests of neighbouring
# packages share a program: each program costs a link of the whole
# dependency tree.
function(tav_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DIRS;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    message(FATAL_ERROR "tav_test(${name}): give it a TIMEOUT that fits it")
  endif()
  set(srcs "")
  if(ARG_DIRS)
    foreach(dir ${ARG_DIRS})
      file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
      list(APPEND srcs ${found})
    endforeach()
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  add_executable(${name} ${srcs})
  tav_test_code(${name})
  if(TAVRION_HAVE_GOLD)
    target_link_options(${name} PRIVATE -fuse-ld=gold)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} test_support test_main GTest::gtest)
  add_test(NAME ${name} COMMAND ${name})
  set(program $<TARGET_FILE:tavrion>)
  if(TAVRION_TEST_PROGRAM)
    set(program ${TAVRION_TEST_PROGRAM})
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "TAVRION_TEST_BIN=${program};TAVRION_TEST_SRC=${PROJECT_SOURCE_DIR}"
    SKIP_RETURN_CODE ${TAVRION_TEST_SKIP_CODE})
  tav_test_bound(${name} ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# tav_test_parts(<program> <part> <filter> [<part> <filter>...]): the cases of
# a long test program run as tests of their own (`<program>.<part>`, each
# with a GoogleTest filter), side by side where there are cores, each within
# the program's bound; the program's own test runs what no part names. Called
# after the program's properties are set: the parts take them.
function(tav_test_parts program)
  set(rest "")
  get_test_property(${program} ENVIRONMENT env)
  get_test_property(${program} TIMEOUT backstop)
  get_test_property(${program} RESOURCE_LOCK lock)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args part filter)
    add_test(NAME ${program}.${part} COMMAND ${program} --gtest_filter=${filter})
    set_tests_properties(${program}.${part} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${backstop}
                         SKIP_RETURN_CODE ${TAVRION_TEST_SKIP_CODE})
    string(APPEND rest ":${filter}")
  endwhile()
  # What no part names, the launcher's inner suites left out as always.
  set_tests_properties(${program} PROPERTIES ENVIRONMENT "${env};GTEST_FILTER=*-*Inner.*${rest}")
endfunction()
