// The entry point's console: a runner started from a console uses it; one
// started by a debugger without a console opens its own and hands the
// standard streams to the engine again.
#include <gtest/gtest.h>
#include <windows.h>

#include "console_launch.h"
#include "harness.h"

using namespace harness;

namespace {

struct ConsoleCase {
  const char* name;
  bool parent_has_console;
  bool under_debugger;
  bool opens_console;
};

class RunnerConsole : public testing::TestWithParam<ConsoleCase> {};

TEST_P(RunnerConsole, OpensItsOwnOnlyUnderADebuggerWithoutAConsole) {
  const ConsoleCase& c = GetParam();
  const std::wstring trace = FreshWorkFolder(L"console") + L"\\trace.txt";
  std::optional<DWORD> exit_code;
  if (c.parent_has_console) {
    if (GetConsoleWindow() == nullptr) AllocConsole();  // be the console parent
    exit_code = LaunchRunnerAndClose(trace, c.under_debugger);
  } else {
    exit_code = LaunchFromProcessWithoutConsole(trace, c.under_debugger);
  }
  EXPECT_EQ(exit_code, 0u);
  const auto resynced = LinesStartingWith(ReadLines(trace), "resync_output_streams");
  if (c.opens_console) {
    // Whether the C streams then reach the console is not checked: Wine's
    // freopen refuses a standard stream that started without a handle, which
    // Windows accepts, so under Wine they stay unbound. Both reopenings fail
    // there, so this case goes through the fallback for standard error; a bad
    // descriptor in it would not show, as Wine's msvcrt answers one with
    // EBADF where the Universal CRT ends the process.
    EXPECT_EQ(resynced.size(), 1u);
  } else {
    EXPECT_TRUE(resynced.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunnerConsole,
                         testing::Values(ConsoleCase{"console_parent", true, false, false},
                                         ConsoleCase{"console_parent_under_debugger", true, true, false},
                                         ConsoleCase{"no_console", false, false, false},
                                         ConsoleCase{"no_console_under_debugger", false, true, true}),
                         [](const testing::TestParamInfo<ConsoleCase>& info) { return std::string(info.param.name); });

}  // namespace
