# The service's rules that need no operating system: included from here for
# Windows and from tests/service for the native flavour.
if(NOT TARGET helper_service_pure)
  set(_service_root ${CMAKE_CURRENT_LIST_DIR}/..)
  add_library(helper_service_pure STATIC
    ${_service_root}/service/identity_rules.cpp
  )
  target_include_directories(helper_service_pure PUBLIC ${_service_root})
  target_link_libraries(helper_service_pure PUBLIC helper_protocol)
endif()
