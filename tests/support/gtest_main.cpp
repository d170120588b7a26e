// main() for the test programs that run under Wine as one CTest test each.
#include "skip_status.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return run_all_tests_reporting_skips();
}
