# Third-party libraries. The heavy ones are linked statically so that a
# one-shot run of the program does not pay for loading and relocating them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

function(tav_static_import name file)
  find_library(${name}_LIB NAMES ${file} REQUIRED)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${${name}_LIB}")
endfunction()

tav_static_import(dep_crypto libcrypto.a)
set_target_properties(dep_crypto PROPERTIES INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")
tav_static_import(dep_ssl libssl.a)
set_target_properties(dep_ssl PROPERTIES INTERFACE_LINK_LIBRARIES "dep_crypto")

# zlib too: one shared library less for the loader to map and search.
tav_static_import(dep_z libz.a)

tav_static_import(dep_mariadb libmariadb.a)
set_target_properties(dep_mariadb PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "/usr/include/mariadb"
  INTERFACE_LINK_LIBRARIES "dep_ssl;dep_crypto;dep_z;Threads::Threads;${CMAKE_DL_LIBS}")

tav_static_import(dep_re2 libre2.a)
set_target_properties(dep_re2 PROPERTIES INTERFACE_LINK_LIBRARIES "Threads::Threads")

tav_static_import(dep_crypt libcrypt.a)

# fmt is used header-only: Debian ships no static archive of it.
add_library(dep_fmt INTERFACE)
target_compile_definitions(dep_fmt INTERFACE FMT_HEADER_ONLY=1)

find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)

# libssh for the bastion's SSH server, linked statically like the others;
# its GSSAPI calls are answered by stand-ins (cmake/no_gssapi.cpp), placed
# after it on the link line.
tav_static_import(dep_ssh libssh.a)
add_library(dep_ssh_nogss STATIC ${CMAKE_CURRENT_LIST_DIR}/no_gssapi.cpp)
set_target_properties(dep_ssh PROPERTIES
  INTERFACE_LINK_LIBRARIES "dep_crypto;dep_z;Threads::Threads;dep_ssh_nogss")

# libzip: Debian ships only the shared library. Linked as needed, so that the
# programs that never open a release do not load it at start.
find_library(dep_zip_LIB NAMES zip REQUIRED)
add_library(dep_zip INTERFACE)
target_link_libraries(dep_zip INTERFACE "-Wl,--push-state,--as-needed" "${dep_zip_LIB}" "-Wl,--pop-state")
