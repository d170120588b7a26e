cmake_minimum_required(VERSION 3.25)
# Makes a mingw delay-import library for a DLL from the names it exports, as
# MSVC's /DELAYLOAD binds a DLL through its ordinary import library:
#   cmake -DDLL=<path.dll> -DOUTPUT=<lib.a> -DOBJDUMP=<objdump> -DDLLTOOL=<dlltool> -P delay-import-library.cmake
# A call through the library loads the DLL at that call, not at the start.
foreach(variable DLL OUTPUT OBJDUMP DLLTOOL)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "delay-import-library.cmake: ${variable} is not set")
  endif()
endforeach()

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

file(WRITE ${OUTPUT}.def "${definitions}")
# dlltool names the library's symbols after the output's path: given from
# its own folder, the build folder does not reach the image that links it.
get_filename_component(output_dir ${OUTPUT} DIRECTORY)
get_filename_component(output_name ${OUTPUT} NAME)
execute_process(COMMAND ${DLLTOOL} --input-def ${output_name}.def --dllname ${dll_name} --output-delaylib ${output_name}
                WORKING_DIRECTORY ${output_dir} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${DLLTOOL} could not make ${OUTPUT}")
endif()
