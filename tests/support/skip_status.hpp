#pragma once
// The exit status of a GoogleTest program that CTest runs as one test: a run
// in which some test was skipped and none failed ends with
// SKIPPED_EXIT_CODE, which CTest shows as skipped (SKIP_RETURN_CODE), so a
// case that could not run never shows as passed and a failure is never
// hidden behind a skip.
#include <gtest/gtest.h>

inline constexpr int SKIPPED_EXIT_CODE = 77;

inline int run_all_tests_reporting_skips() {
  const int result = RUN_ALL_TESTS();
  if (result == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) return SKIPPED_EXIT_CODE;
  return result;
}
