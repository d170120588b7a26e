# One stand-in plug-in library, included from a package's windows/
# CMakeLists.txt, shaped as a real plug-in's build: PLUGIN_NAME (the library
# and target, <package>_plugin), PLUGIN_REGISTRAR_NAME (the prefix of its
# RegisterWithRegistrar export) and PLUGIN_EXTRAS (its own behaviour). The
# package's include/ and the shared export header are its public headers.
set(standin_plugin_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(${PLUGIN_NAME} SHARED ${standin_plugin_dir}/plugin.cpp ${standin_plugin_dir}/${PLUGIN_EXTRAS})
apply_standard_settings(${PLUGIN_NAME})
set_target_properties(${PLUGIN_NAME} PROPERTIES CXX_VISIBILITY_PRESET hidden)
target_compile_definitions(${PLUGIN_NAME} PRIVATE FLUTTER_PLUGIN_IMPL CORVIA_PLUGIN_NAME=${PLUGIN_REGISTRAR_NAME})
# The trace and registrar-name exports of the stand-in engine.
target_include_directories(${PLUGIN_NAME} PRIVATE ${standin_plugin_dir} ${standin_plugin_dir}/../engine)
target_link_libraries(${PLUGIN_NAME} PRIVATE flutter flutter_wrapper_plugin shell32 user32)
corvia_split_debug_info(${PLUGIN_NAME})
if(COMMAND corvia_version_resource)
  corvia_version_resource(${PLUGIN_NAME} DESCRIPTION "CorviaTasvel stand-in plug-in ${PROJECT_NAME}")
endif()
target_include_directories(${PLUGIN_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include ${standin_plugin_dir}/include)
# No library of its own to bundle.
set(${PROJECT_NAME}_bundled_libraries "" PARENT_SCOPE)
