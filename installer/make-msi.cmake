# cmake -DBUILD_DIR=<windows build> [-DCONFIG=<Release>] -DVERSION=<x.y.z> -DOUTPUT=<file.msi> [-DWIXL=wixl]
#       [-DSTAGED=ON] -P make-msi.cmake
# Lays out what ships with `cmake --install` into a stage beside OUTPUT,
# lists every staged file as one component and builds the package with wixl.
# With STAGED the stage (<OUTPUT without .msi>-stage) is already laid out,
# its images signed, and is packaged as it is.
# The same stage gives the same package, byte for byte: its codes come from
# the version and the content, and its times from SOURCE_DATE_EPOCH (in the
# environment; the commit's time otherwise, or else the clock's).
foreach(required BUILD_DIR VERSION OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "make-msi.cmake needs -D${required}=...")
  endif()
endforeach()
if(NOT DEFINED WIXL)
  find_program(WIXL wixl REQUIRED)
endif()
if(NOT VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "the package version must be MAJOR.MINOR.PATCH, got '${VERSION}'")
endif()

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
get_filename_component(output_name "${OUTPUT}" NAME_WLE)
# wixl reads sources relative to the .wxs file, which goes beside the stage.
set(stage_name "${output_name}-stage")
set(stage "${output_dir}/${stage_name}")
if(STAGED)
  if(NOT IS_DIRECTORY "${stage}")
    message(FATAL_ERROR "STAGED: there is no stage ${stage}")
  endif()
else()
  file(REMOVE_RECURSE "${stage}")
  # As built: the core must keep the bytes whose digest the helper pins.
  set(install_config)
  if(DEFINED CONFIG AND NOT CONFIG STREQUAL "")
    set(install_config --config "${CONFIG}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${stage}" ${install_config}
                  OUTPUT_QUIET RESULT_VARIABLE installed)
  if(NOT installed EQUAL 0)
    message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed")
  endif()
endif()
foreach(needed CorviaTasvel.exe helper.exe helperctl.exe corvia_client.dll)
  if(NOT EXISTS "${stage}/${needed}")
    message(FATAL_ERROR "the staged install lacks ${needed}")
  endif()
endforeach()

# Component GUIDs come from the file's place, so that every version of the
# package names the same file by the same component.
set(guid_namespace 6b3c1f0e-5a2d-4e8b-9c71-2f4d8a6e0b13)
set(upgrade_code 0d9a7c52-81e4-4f36-b2a9-5c1e7f3d64a8)

# Identifiers: letters, digits, underscores and dots, 72 characters at most.
function(wix_id prefix text out)
  string(MAKE_C_IDENTIFIER "${text}" id)
  string(SHA1 hash "${text}")
  string(SUBSTRING "${hash}" 0 8 hash)
  string(SUBSTRING "${prefix}${id}" 0 60 id)
  set(${out} "${id}_${hash}" PARENT_SCOPE)
endfunction()

# Text for an XML attribute.
function(xml_text text out)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes the components of folder `relative` (below the stage) and its
# subfolders into the variable `out`.
function(list_folder relative indent out)
  set(text "")
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${stage}/${relative}" "${stage}/${relative}/*")
  list(SORT entries)
  foreach(entry IN LISTS entries)
    if(relative STREQUAL "")
      set(path "${entry}")
    else()
      set(path "${relative}/${entry}")
    endif()
    xml_text("${entry}" entry_xml)
    xml_text("${stage_name}/${path}" source_xml)
    if(IS_DIRECTORY "${stage}/${path}")
      wix_id("dir_" "${path}" dir_id)
      list_folder("${path}" "${indent}  " inner)
      string(APPEND text "${indent}<Directory Id=\"${dir_id}\" Name=\"${entry_xml}\">\n${inner}${indent}</Directory>\n")
    else()
      wix_id("file_" "${path}" file_id)
      wix_id("cmp_" "${path}" component_id)
      string(TOLOWER "${path}" lower_path)
      string(UUID guid NAMESPACE ${guid_namespace} NAME "${lower_path}" TYPE SHA1 UPPER)
      set(extra "")
      if(path STREQUAL "helper.exe")
        # Stopped before its files are replaced or removed.
        set(extra "${indent}  <ServiceControl Id=\"StopHelperService\" Name=\"CorviaTasvelHelperService\" Stop=\"both\" Wait=\"yes\"/>\n")
      endif()
      string(APPEND text "${indent}<Component Id=\"${component_id}\" Guid=\"${guid}\" Win64=\"yes\">\n"
                         "${indent}  <File Id=\"${file_id}\" Name=\"${entry_xml}\" Source=\"${source_xml}\" KeyPath=\"yes\"/>\n"
                         "${extra}${indent}</Component>\n")
      set_property(GLOBAL APPEND PROPERTY corvia_component_refs "      <ComponentRef Id=\"${component_id}\"/>")
      if(path STREQUAL "helperctl.exe")
        set_property(GLOBAL PROPERTY corvia_helperctl_file_id "${file_id}")
      endif()
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The one time the package holds: the cabinet takes its files' times.
set(source_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(source_date_epoch STREQUAL "")
  execute_process(COMMAND git -C "${CMAKE_CURRENT_LIST_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(source_date_epoch STREQUAL "")
  string(TIMESTAMP source_date_epoch "%s" UTC)
  message(STATUS "No SOURCE_DATE_EPOCH and no commit: the package takes the current time")
endif()
if(NOT source_date_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be seconds since 1970, got '${source_date_epoch}'")
endif()
file(GLOB_RECURSE staged_files LIST_DIRECTORIES false "${stage}/*")
list(SORT staged_files)
execute_process(COMMAND touch -h -d "@${source_date_epoch}" ${staged_files} RESULT_VARIABLE touched)
if(NOT touched EQUAL 0)
  message(FATAL_ERROR "could not set the staged files' times")
endif()

list_folder("" "          " DIRECTORY_CONTENT)
get_property(component_refs GLOBAL PROPERTY corvia_component_refs)
list(JOIN component_refs "\n" COMPONENT_REFS)
get_property(HELPERCTL_FILE_ID GLOBAL PROPERTY corvia_helperctl_file_id)
set(PACKAGE_VERSION "${VERSION}")
set(UPGRADE_CODE "${upgrade_code}")
# One product code per version: each version is a major upgrade of the one
# before. The package code names these bytes: the template, the version and
# every staged file with its place.
string(UUID PRODUCT_CODE NAMESPACE ${guid_namespace} NAME "product ${VERSION}" TYPE SHA1 UPPER)
file(SHA256 "${CMAKE_CURRENT_LIST_FILE}" content)
file(SHA256 "${CMAKE_CURRENT_LIST_DIR}/CorviaTasvel.wxs.in" template_digest)
string(APPEND content " ${template_digest} ${VERSION} ${source_date_epoch}")
foreach(file IN LISTS staged_files)
  file(RELATIVE_PATH place "${stage}" "${file}")
  file(SHA256 "${file}" digest)
  string(APPEND content " ${place} ${digest}")
endforeach()
string(UUID PACKAGE_CODE NAMESPACE ${guid_namespace} NAME "package ${content}" TYPE SHA1 UPPER)
set(source "${output_dir}/${output_name}.wxs")
configure_file("${CMAKE_CURRENT_LIST_DIR}/CorviaTasvel.wxs.in" "${source}" @ONLY)
execute_process(COMMAND "${WIXL}" -a x64 -o "${OUTPUT}" "${source}" RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "wixl could not build ${OUTPUT}")
endif()
# wixl writes a rollback action as an immediate one: its type is set here to
# what WiX writes (exe from the File table 18, continue on error 64, rollback
# 256, in the script 1024, not impersonated 2048).
find_program(MSIBUILD msibuild REQUIRED)
execute_process(COMMAND "${MSIBUILD}" "${OUTPUT}" -q "UPDATE `CustomAction` SET `Type` = 3410 WHERE `Action` = 'RollBackHelper'"
                RESULT_VARIABLE fixed)
if(NOT fixed EQUAL 0)
  message(FATAL_ERROR "msibuild could not mark the rollback action in ${OUTPUT}")
endif()
# wixl gives every package a random package code and the clock's time: the
# package code becomes the one derived above, both times SOURCE_DATE_EPOCH,
# and msiinfo reads back what was written.
execute_process(COMMAND "${MSIBUILD}" "${OUTPUT}" -s "CorviaTasvel ${VERSION}" "CorviaTasvel" "x64;1033" "{${PACKAGE_CODE}}"
                RESULT_VARIABLE coded)
if(NOT coded EQUAL 0)
  message(FATAL_ERROR "msibuild could not set the package code of ${OUTPUT}")
endif()
find_program(PERL perl REQUIRED)
execute_process(COMMAND "${PERL}" "${CMAKE_CURRENT_LIST_DIR}/set-summary-times.pl" "${OUTPUT}" "${source_date_epoch}"
                RESULT_VARIABLE timed OUTPUT_VARIABLE package_time OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT timed EQUAL 0)
  message(FATAL_ERROR "could not set the times of ${OUTPUT}")
endif()
find_program(MSIINFO msiinfo REQUIRED)
execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC "${MSIINFO}" suminfo "${OUTPUT}"
                OUTPUT_VARIABLE summary RESULT_VARIABLE read)
foreach(expected "Revision number (UUID): {${PACKAGE_CODE}}" "Created: ${package_time}" "Last saved: ${package_time}"
                 "Subject: CorviaTasvel ${VERSION}")
  string(FIND "${summary}" "${expected}\n" found)
  if(NOT read EQUAL 0 OR found EQUAL -1)
    message(FATAL_ERROR "${OUTPUT}'s summary information lacks '${expected}':\n${summary}")
  endif()
endforeach()
message(STATUS "Package: ${OUTPUT}")
