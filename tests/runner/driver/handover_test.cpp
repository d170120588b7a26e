// One running instance per desktop: a second start hands its link to the
// first window and gives up, unless a switch asks for a window of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include "harness.h"
#include "hex_text.h"

using namespace harness;

namespace {

enum class FirstWindow { kHidden, kMinimized, kMaximized, kMaximizedThenMinimized, kRenamed };

struct HandOverCase {
  const char* name;
  FirstWindow first_state;
  std::vector<std::wstring> second_arguments;
  bool hands_over;
};

std::string AppLinkLine(const std::vector<std::wstring>& arguments) {
  std::string line = "app_link_received";
  for (const std::wstring& argument : arguments) line += " " + runner_test::LowerHex(Narrow(argument));
  return line;
}

class HandOver : public testing::TestWithParam<HandOverCase> {};

TEST_P(HandOver, SecondStartDefersToTheRunningWindowOrOpensItsOwn) {
  const HandOverCase& c = GetParam();
  RunnerProcess first({});
  HWND window = first.WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(first.WaitForTraceLine("frame"));
  switch (c.first_state) {
    case FirstWindow::kHidden:
      break;
    case FirstWindow::kMinimized:
      ShowWindow(window, SW_MINIMIZE);
      ASSERT_TRUE(Eventually([&] { return IsIconic(window) != FALSE; }));
      break;
    case FirstWindow::kMaximized:
      ShowWindow(window, SW_MAXIMIZE);
      ASSERT_TRUE(Eventually([&] { return IsZoomed(window) != FALSE; }));
      break;
    case FirstWindow::kMaximizedThenMinimized:
      ShowWindow(window, SW_MAXIMIZE);
      ASSERT_TRUE(Eventually([&] { return IsZoomed(window) != FALSE; }));
      ShowWindow(window, SW_MINIMIZE);
      ASSERT_TRUE(Eventually([&] { return IsIconic(window) != FALSE; }));
      break;
    case FirstWindow::kRenamed:
      SetWindowTextW(window, L"Corvia Tasvel - renamed by the application");
      break;
  }

  RunnerProcess second({.arguments = c.second_arguments});
  if (c.hands_over) {
    EXPECT_EQ(second.WaitForExit(), 1u);
    EXPECT_EQ(RunnerWindows(), std::vector<HWND>{window}) << "the second start created no window";
    EXPECT_TRUE(LinesStartingWith(second.Trace(), "engine_create").empty());
    EXPECT_EQ(CountLines(second.Trace(), "send_app_link"), 1u);
    EXPECT_EQ(LinesStartingWith(first.Trace(), "app_link_received"),
              std::vector<std::string>{AppLinkLine(c.second_arguments)});

    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_FALSE(IsIconic(window));
    // Restoring a window minimized from maximized brings it back maximized.
    EXPECT_EQ(IsZoomed(window) != FALSE, c.first_state == FirstWindow::kMaximized ||
                                             c.first_state == FirstWindow::kMaximizedThenMinimized);
    EXPECT_EQ(GetForegroundWindow(), window);
  } else {
    HWND own = second.WaitForWindow();
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, window);
    ASSERT_TRUE(second.WaitForTraceLine("frame"));
    EXPECT_TRUE(LinesStartingWith(first.Trace(), "app_link_received").empty());
    EXPECT_EQ(CountLines(second.Trace(), "send_app_link"), 0u);
    EXPECT_EQ(second.Close(), 0u);
  }
  EXPECT_EQ(first.Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandOver,
    testing::Values(
        HandOverCase{"hidden_shown_normally", FirstWindow::kHidden, {}, true},
        HandOverCase{"minimized_restored", FirstWindow::kMinimized, {L"corvia://import?url=x y", L""}, true},
        HandOverCase{"minimized_from_maximized_restored", FirstWindow::kMaximizedThenMinimized, {}, true},
        HandOverCase{"maximized_kept", FirstWindow::kMaximized, {L"corvia://connect"}, true},
        HandOverCase{"restart_anywhere", FirstWindow::kHidden, {L"corvia://a", L"--restart"}, false},
        HandOverCase{"exit_switch", FirstWindow::kHidden, {L"--exit"}, false},
        HandOverCase{"restart_in_other_case", FirstWindow::kHidden, {L"--Restart"}, true},
        HandOverCase{"exit_with_value", FirstWindow::kHidden, {L"--exit=1"}, true},
        HandOverCase{"title_changed_by_application", FirstWindow::kRenamed, {}, false}),
    [](const testing::TestParamInfo<HandOverCase>& info) { return std::string(info.param.name); });

}  // namespace
