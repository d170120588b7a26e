#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include "console_launch.h"
#include "skip_status.hpp"

int main(int argc, char** argv) {
  // Window rectangles of the runner are read in physical pixels.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (std::optional<int> launched = harness::RunLaunchSwitch()) return *launched;
  testing::InitGoogleTest(&argc, argv);
  int result = run_all_tests_reporting_skips();
  CoUninitialize();
  return result;
}
