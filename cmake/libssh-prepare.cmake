# Makes the tree that libssh is built from: a fresh copy of the unpacked source (SOURCE) in
# TARGET with the patches of SERIES applied in order, and an empty BINARY folder to build it in
# (a file that a patch no longer touches gets its old time back, which an old build would
# take for up to date). Run by the ExternalProject's patch step; the unpacked source itself is
# never changed, so every build tree patches its own copy.
foreach(var SOURCE TARGET BINARY SERIES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "libssh-prepare: ${var} is not set")
  endif()
endforeach()
find_program(PATCH_PROGRAM patch REQUIRED)
get_filename_component(_dir "${SERIES}" DIRECTORY)
# The step runs inside TARGET: empty it rather than remove it.
file(GLOB _old LIST_DIRECTORIES true "${TARGET}/*" "${TARGET}/.*")
file(REMOVE_RECURSE ${_old} "${BINARY}")
file(MAKE_DIRECTORY "${TARGET}" "${BINARY}")
file(COPY "${SOURCE}/" DESTINATION "${TARGET}" PATTERN ".pc" EXCLUDE)
file(STRINGS "${SERIES}" _patches REGEX "^[^#]")
foreach(p IN LISTS _patches)
  string(STRIP "${p}" p)
  if(p STREQUAL "")
    continue()
  endif()
  execute_process(COMMAND "${PATCH_PROGRAM}" -p1 --batch --forward --quiet -i "${_dir}/${p}"
                  WORKING_DIRECTORY "${TARGET}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "libssh-prepare: ${p} does not apply to ${SOURCE} (${rc})")
  endif()
endforeach()
