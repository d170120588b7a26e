# Makes a delay-import library for DLL from its ordinary import library: the
# same functions, each bound at its first call instead of at process start.
#   cmake -DNM=... -DDLLTOOL=... -DIMPORT_LIB=libx.a -DDLL=x.dll -DOUTPUT=dir/libx.a -P write_delay_import.cmake
execute_process(COMMAND ${NM} --defined-only ${IMPORT_LIB} OUTPUT_VARIABLE _symbols RESULT_VARIABLE _failed)
if(_failed)
  message(FATAL_ERROR "cannot read the symbols of ${IMPORT_LIB}")
endif()
string(REGEX MATCHALL "[ \t]I __imp_[A-Za-z0-9_@?$]+" _imports "${_symbols}")
set(_def "LIBRARY ${DLL}\nEXPORTS\n")
foreach(_import IN LISTS _imports)
  string(REGEX REPLACE "^[ \t]I __imp_" "" _name "${_import}")
  string(APPEND _def "  ${_name}\n")
endforeach()
if(NOT _imports)
  message(FATAL_ERROR "no functions found in ${IMPORT_LIB}")
endif()
get_filename_component(_folder ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${_folder})
file(WRITE ${OUTPUT}.def "${_def}")
execute_process(COMMAND ${DLLTOOL} --input-def ${OUTPUT}.def --dllname ${DLL} --output-delaylib ${OUTPUT}
                RESULT_VARIABLE _failed)
if(_failed)
  message(FATAL_ERROR "cannot make the delay-import library for ${DLL}")
endif()
