cmake_minimum_required(VERSION 3.25)
# Makes a mingw delay-import library for a DLL, as MSVC's /DELAYLOAD binds a
# DLL through its ordinary import library. The names come from the DLL's
# exports, or, for a system DLL that is not at hand, from its import library:
#   cmake -DDLL=<path.dll> -DOBJDUMP=<objdump> -DOUTPUT=<lib.a> -DDLLTOOL=<dlltool> -P delay-import-library.cmake
#   cmake -DIMPORT_LIB=<libx.a> -DDLL_NAME=<x.dll> -DNM=<nm> -DOUTPUT=<lib.a> -DDLLTOOL=<dlltool> -P ...
# A call through the library loads the DLL at that call, not at the start.
if(DEFINED IMPORT_LIB)
  set(required IMPORT_LIB DLL_NAME NM OUTPUT DLLTOOL)
else()
  set(required DLL OBJDUMP OUTPUT DLLTOOL)
endif()
foreach(variable IN LISTS required)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "delay-import-library.cmake: ${variable} is not set")
  endif()
endforeach()

if(DEFINED IMPORT_LIB)
  execute_process(COMMAND ${NM} --defined-only ${IMPORT_LIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} cannot read ${IMPORT_LIB}")
  endif()
  # Each imported function has its import address symbol, "I __imp_<name>".
  string(REGEX MATCHALL "[ \t]I __imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
  if(NOT imports)
    message(FATAL_ERROR "${IMPORT_LIB} names no functions")
  endif()
  set(dll_name ${DLL_NAME})
  set(definitions "LIBRARY \"${dll_name}\"\nEXPORTS\n")
  foreach(import IN LISTS imports)
    string(REGEX REPLACE "^[ \t]I __imp_" "" name "${import}")
    string(APPEND definitions "  ${name}\n")
  endforeach()
else()
  execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} cannot read ${DLL}")
  endif()
  # The export names follow "[Ordinal/Name Pointer] Table", one "[ n] Name" a
  # line, up to the next empty line.
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${DLL} exports no names")
  endif()
  string(SUBSTRING "${dump}" ${start} -1 dump)
  string(REPLACE "\n" ";" lines "${dump}")
  list(POP_FRONT lines)
  get_filename_component(dll_name ${DLL} NAME)
  set(definitions "LIBRARY \"${dll_name}\"\nEXPORTS\n")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*\\[ *[0-9]+\\] +([^ \t]+)")
      break()
    endif()
    string(APPEND definitions "  ${CMAKE_MATCH_1}\n")
  endforeach()
endif()

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${output_dir})
file(WRITE ${OUTPUT}.def "${definitions}")
# dlltool names the library's symbols after the output's path: given from
# its own folder, the build folder does not reach the image that links it.
get_filename_component(output_name ${OUTPUT} NAME)
execute_process(COMMAND ${DLLTOOL} --input-def ${output_name}.def --dllname ${dll_name} --output-delaylib ${output_name}
                WORKING_DIRECTORY ${output_dir} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${DLLTOOL} could not make ${OUTPUT}")
endif()
