# The client's protocol text, shared by helperctl, its tests and the service
# end-to-end suite.
if(NOT TARGET helperctl_pure)
  add_library(helperctl_pure STATIC ${CMAKE_CURRENT_LIST_DIR}/request_text.cpp)
  target_include_directories(helperctl_pure PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(helperctl_pure PUBLIC helper_protocol)
endif()
