# What every Windows image of this project carries, so that a release can be
# rebuilt byte for byte and checked: no build paths or time stamps inside,
# the hardening flags, Windows 10 as the oldest system (the helper and the
# runner call its APIs; every target is compiled for _WIN32_WINNT 0x0A00),
# and a version resource naming the product (corvia_version_resource).
if(NOT WIN32)
  return()
endif()

if(MINGW)
  # Paths below the source and build folders are written relative to them:
  # the folder a build happens in must not reach its images (__FILE__,
  # assertions, the debug information whose CRC the debug link carries).
  add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=." "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
  # No link time in the header or the export directory. ASLR with high
  # entropy and DEP are ld's defaults; they are named here so that they stay.
  add_link_options(-Wl,--no-insert-timestamp -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat
                   -Wl,--major-subsystem-version,10 -Wl,--minor-subsystem-version,0
                   -Wl,--major-os-version,10 -Wl,--minor-os-version,0)
  # Executables only: a DLL takes the flag of the process that loads it.
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-Wl,--tsaware>")
endif()

set(CORVIA_VERSION_RC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version.rc.in)

# corvia_version_resource(target DESCRIPTION text): the version resource of
# a shipped image: the product's name and the top-level project's version (a
# plug-in package's project has none of its own), the file's own
# name and what it is.
function(corvia_version_resource target)
  cmake_parse_arguments(V "" "DESCRIPTION" "" ${ARGN})
  if(NOT V_DESCRIPTION)
    message(FATAL_ERROR "corvia_version_resource(${target}) needs a DESCRIPTION")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(VERSION_FILE_TYPE VFT_APP)
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set(VERSION_FILE_TYPE VFT_DLL)
  else()
    message(FATAL_ERROR "corvia_version_resource(${target}): ${type} is no image")
  endif()
  string(REPLACE "\"" "\"\"" VERSION_DESCRIPTION "${V_DESCRIPTION}")
  set(VERSION_TARGET ${target})
  set(configured ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc.in)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${CORVIA_VERSION_RC_TEMPLATE} ${configured} @ONLY)
  # The file's name only exists once the target's properties are final.
  file(GENERATE OUTPUT ${generated} INPUT ${configured} TARGET ${target})
  target_sources(${target} PRIVATE ${generated})
endfunction()
