# GoogleTest: Debian's packaged libraries natively, built from Debian's
# googletest sources for the cross build, vcpkg's `gtest` (the manifest's
# feature "tests") for a build on Windows.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest's sources are not in GTEST_SOURCE_DIR=${GTEST_SOURCE_DIR}: "
                        "apt-get install googletest, or configure with -DCORVIA_BUILD_TESTS=OFF")
  endif()
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Newer googletest sources define these aliases themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
elseif(WIN32)
  find_package(GTest CONFIG)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest was not found. Configure with vcpkg's toolchain and its manifest feature "
                        "\"tests\" (-DVCPKG_MANIFEST_FEATURES=tests), or with -DCORVIA_BUILD_TESTS=OFF")
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Every program's main() reports a run with a skipped case and no failure as
# skipped, and fails when its filter selects no test (tests/support/skip_status.hpp).
add_library(corvia_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/gtest_main.cpp)
target_include_directories(corvia_gtest_main PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(corvia_gtest_main PUBLIC GTest::gtest)
set(CORVIA_GTEST_MAIN corvia_gtest_main)
set(CORVIA_SKIPPED_EXIT_CODE 77)

# What the suites share: frame building, patience, the Wine helpers.
add_library(test_support INTERFACE)
target_include_directories(test_support INTERFACE ${PROJECT_SOURCE_DIR}/tests/support)

# corvia_add_test(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s]): one
# GoogleTest program. Natively each case is a CTest test of its own; under
# Wine, where starting a process costs far more, the program is one CTest
# test that runs all its cases. The time limits are a few times what a run
# takes on a busy machine, so that all of them together fit CI's budget.
function(corvia_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    if(WIN32)
      set(T_TIMEOUT 45)
    else()
      set(T_TIMEOUT 30)
    endif()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest ${CORVIA_GTEST_MAIN})
  if(WIN32)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                                            SKIP_RETURN_CODE ${CORVIA_SKIPPED_EXIT_CODE})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                                    SKIP_RETURN_CODE ${CORVIA_SKIPPED_EXIT_CODE})
  endif()
endfunction()

# corvia_add_wine_phases(SUITE PROGRAM target [HELPER target] PREFIX dir LOCK name TIMEOUT s
#                        [LABELS ...] [ENVIRONMENT ...] [QUICK phase...]
#                        PHASES "name|gtest filter[|NAME=VALUE...]" ...)
# One CTest test per phase of an end-to-end suite, each run by
# tests/support/run-phase.sh in the suite's own Wine prefix with the machine
# environment its NAME=VALUE fields give. With HELPER the program runs beside
# a copy of that helper as CorviaTasvel.exe, the admitted client. The phases
# named by QUICK take seconds and get 90 s instead of TIMEOUT.
function(corvia_add_wine_phases suite)
  cmake_parse_arguments(P "" "PROGRAM;HELPER;PREFIX;LOCK;TIMEOUT" "LABELS;ENVIRONMENT;PHASES;QUICK" ${ARGN})
  if(P_HELPER)
    set(helper_file $<TARGET_FILE:${P_HELPER}>)
  else()
    set(helper_file -)
  endif()
  set(quick_left ${P_QUICK})
  foreach(phase IN LISTS P_PHASES)
    string(REPLACE "|" ";" fields "${phase}")
    list(POP_FRONT fields phase_name filter)
    set(timeout ${P_TIMEOUT})
    if(phase_name IN_LIST P_QUICK)
      set(timeout 90)
      list(REMOVE_ITEM quick_left ${phase_name})
    endif()
    # The phase's own bound leaves time to end the prefix's processes.
    math(EXPR time_limit "${timeout} - 30")
    add_test(NAME ${suite}.${phase_name}
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/run-phase.sh ${P_PREFIX}
              ${CMAKE_CURRENT_BINARY_DIR}/work-${phase_name} $<TARGET_FILE:${P_PROGRAM}> ${helper_file}
              ${filter} ${fields})
    set_tests_properties(${suite}.${phase_name} PROPERTIES
      LABELS "${P_LABELS}" TIMEOUT ${timeout} RESOURCE_LOCK ${P_LOCK}
      ENVIRONMENT "PHASE_TIME_LIMIT_S=${time_limit};${P_ENVIRONMENT}"
      SKIP_RETURN_CODE ${CORVIA_SKIPPED_EXIT_CODE})
  endforeach()
  if(quick_left)
    message(FATAL_ERROR "${suite}: QUICK names no phase: ${quick_left}")
  endif()
endfunction()
