# The service's rules that need no operating system: included from here for
# Windows and from tests/service for the native flavour.
if(NOT TARGET helper_service_pure)
  set(_helper_root ${CMAKE_CURRENT_LIST_DIR}/..)
  add_library(helper_service_pure STATIC
    ${_helper_root}/service/identity_rules.cpp
    ${_helper_root}/service/runtime_rules.cpp
    ${_helper_root}/service/hub/hub_rules.cpp
    ${_helper_root}/ipc/admission.cpp
    ${_helper_root}/log/error_log.cpp
    ${_helper_root}/rpc/dispatcher.cpp
  )
  target_include_directories(helper_service_pure PUBLIC ${_helper_root})
  target_link_libraries(helper_service_pure PUBLIC helper_protocol)
endif()
