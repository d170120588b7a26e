// main() for every GoogleTest program: a skip shows as skipped, a filter
// selecting no test fails (skip_status.hpp).
#include "skip_status.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return run_all_tests_reporting_skips();
}
