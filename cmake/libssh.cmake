# libssh, built as a static library from the source that scripts/fetch-libssh.sh unpacks in
# .deps/libssh/src (Debian's libssh 0.12.2 source package): OpenSSL for the crypto (with
# Debian 12's OpenSSL 3.0, libssh's own bundled ML-KEM-768 serves mlkem768x25519-sha256), zlib
# for compression, the Diffie-Hellman group exchange, no GSSAPI, no running of commands from
# configuration (ProxyCommand, Match exec), no examples, none of its own tests. Our own changes
# to it are the patches listed in cmake/libssh-patches/series, applied to a copy of the source
# in the build tree (cmake/libssh-prepare.cmake). Provides the target `quorvel_libssh`.
include(ExternalProject)

set(QUORVEL_LIBSSH_SOURCE "${CMAKE_SOURCE_DIR}/.deps/libssh/src" CACHE PATH
    "Unpacked libssh source tree (see scripts/fetch-libssh.sh)")
if(NOT EXISTS "${QUORVEL_LIBSSH_SOURCE}/.quorvel-source-version")
  message(FATAL_ERROR "libssh source missing in ${QUORVEL_LIBSSH_SOURCE}: run scripts/setup.sh "
                      "(or scripts/fetch-libssh.sh) first")
endif()
find_package(ZLIB REQUIRED)
# A new source version (a new stamp) configures and builds libssh anew.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUORVEL_LIBSSH_SOURCE}/.quorvel-source-version")
file(READ "${QUORVEL_LIBSSH_SOURCE}/.quorvel-source-version" _libssh_source_version)
string(STRIP "${_libssh_source_version}" _libssh_source_version)

# The patches: a change to any of them (or to the list) prepares the copy and builds anew,
# through the digest on the patch step's command line.
set(_libssh_series "${CMAKE_SOURCE_DIR}/cmake/libssh-patches/series")
file(STRINGS "${_libssh_series}" _libssh_patches REGEX "^[^#]")
set(_libssh_patch_inputs "${_libssh_series}" "${CMAKE_SOURCE_DIR}/cmake/libssh-prepare.cmake")
foreach(p IN LISTS _libssh_patches)
  string(STRIP "${p}" p)
  if(NOT p STREQUAL "")
    list(APPEND _libssh_patch_inputs "${CMAKE_SOURCE_DIR}/cmake/libssh-patches/${p}")
  endif()
endforeach()
set(_libssh_patch_digest "${_libssh_source_version}")
foreach(f IN LISTS _libssh_patch_inputs)
  file(SHA256 "${f}" h)
  string(APPEND _libssh_patch_digest ";${h}")
endforeach()
string(SHA256 _libssh_patch_digest "${_libssh_patch_digest}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_libssh_patch_inputs})
set(_libssh_tree "${CMAKE_BINARY_DIR}/libssh-src")

set(_libssh_prefix "${CMAKE_BINARY_DIR}/libssh")
set(_libssh_lib "${_libssh_prefix}/lib/libssh.a")
set(_libssh_args
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX=${_libssh_prefix}
  -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF
  -DWITH_GSSAPI=OFF
  -DWITH_ZLIB=ON
  -DWITH_GEX=ON
  -DWITH_EXEC=OFF
  -DWITH_FIDO2=OFF
  -DWITH_GCRYPT=OFF
  -DWITH_MBEDTLS=OFF
  -DWITH_EXAMPLES=OFF
  -DUNIT_TESTING=OFF
  -DCLIENT_TESTING=OFF
  -DSERVER_TESTING=OFF
  -DWITH_BENCHMARKS=OFF
  -DWITH_NACL=OFF
  -DWITH_SYMBOL_VERSIONING=OFF
  -DQUORVEL_SOURCE_VERSION=${_libssh_source_version})
if(CMAKE_C_COMPILER_LAUNCHER)
  list(APPEND _libssh_args -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER})
endif()

ExternalProject_Add(libssh_build
  SOURCE_DIR "${_libssh_tree}"
  BINARY_DIR "${CMAKE_BINARY_DIR}/libssh-obj"
  INSTALL_DIR "${_libssh_prefix}"
  DOWNLOAD_COMMAND ""
  PATCH_COMMAND ${CMAKE_COMMAND} -DSOURCE=${QUORVEL_LIBSSH_SOURCE} -DTARGET=${_libssh_tree}
                -DBINARY=${CMAKE_BINARY_DIR}/libssh-obj -DSERIES=${_libssh_series} -DDIGEST=${_libssh_patch_digest}
                -P ${CMAKE_SOURCE_DIR}/cmake/libssh-prepare.cmake
  CMAKE_ARGS ${_libssh_args}
  BUILD_BYPRODUCTS "${_libssh_lib}"
  UPDATE_COMMAND ""
  EXCLUDE_FROM_ALL TRUE)

# The imported target's include folder must exist when the build is generated.
file(MAKE_DIRECTORY "${_libssh_prefix}/include")
add_library(quorvel_libssh STATIC IMPORTED GLOBAL)
set_target_properties(quorvel_libssh PROPERTIES IMPORTED_LOCATION "${_libssh_lib}")
target_include_directories(quorvel_libssh INTERFACE "${_libssh_prefix}/include")
target_compile_definitions(quorvel_libssh INTERFACE LIBSSH_STATIC=1)
target_link_libraries(quorvel_libssh INTERFACE OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
add_dependencies(quorvel_libssh libssh_build)
