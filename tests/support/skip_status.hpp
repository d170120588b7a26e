#pragma once
// The exit status of a GoogleTest program that CTest runs as one test: a run
// in which some test was skipped and none failed ends with
// SKIPPED_EXIT_CODE, which CTest shows as skipped (SKIP_RETURN_CODE), so a
// case that could not run never shows as passed and a failure is never
// hidden behind a skip. A filter that selects no test fails the run: a
// renamed test or a mistyped filter would otherwise pass having run nothing.
#include <cstdio>

#include <gtest/gtest.h>

inline constexpr int SKIPPED_EXIT_CODE = 77;
inline constexpr int NO_TEST_EXIT_CODE = 3;

inline int run_all_tests_reporting_skips() {
  const int result = RUN_ALL_TESTS();
  if (GTEST_FLAG_GET(list_tests)) return result;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (unit.test_to_run_count() == 0) {
    std::fprintf(stderr, "no test ran: the filter \"%s\" selects none of this program's %d tests\n",
                 GTEST_FLAG_GET(filter).c_str(), unit.total_test_count());
    return NO_TEST_EXIT_CODE;
  }
  if (result == 0 && unit.skipped_test_count() > 0) return SKIPPED_EXIT_CODE;
  return result;
}
