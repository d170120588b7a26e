# GoogleTest: Debian's packaged libraries natively, built from Debian's
# googletest sources for the Windows flavour.
if(WIN32)
  set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Newer googletest sources define these aliases themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Under Wine a program is one CTest test: its own main() reports a run with
# a skipped case and no failure as skipped (see tests/skip_status.hpp).
if(WIN32)
  add_library(corvia_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/gtest_main.cpp)
  target_include_directories(corvia_gtest_main PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(corvia_gtest_main PUBLIC GTest::gtest)
  set(CORVIA_GTEST_MAIN corvia_gtest_main)
else()
  set(CORVIA_GTEST_MAIN GTest::gtest_main)
endif()
set(CORVIA_SKIPPED_EXIT_CODE 77)

# corvia_add_test(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s]): one
# GoogleTest program. Natively each case is a CTest test of its own; under
# Wine, where starting a process costs far more, the program is one CTest
# test that runs all its cases.
function(corvia_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest ${CORVIA_GTEST_MAIN})
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                                            SKIP_RETURN_CODE ${CORVIA_SKIPPED_EXIT_CODE})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()
