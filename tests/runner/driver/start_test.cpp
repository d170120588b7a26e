// The runner started as a user would, at the DPI the suite set for the prefix.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "harness.h"

using namespace harness;

namespace {

// The default of 96 covers two cases: length 0 for an unset or empty variable, and 16 or more, the
// size Windows reports when the value does not fit the buffer. Text that is not a number becomes
// 0, which matches no placement and stops the test there.
unsigned PrefixDpi() {
  wchar_t buffer[16];
  DWORD length = GetEnvironmentVariableW(L"CORVIA_TEST_DPI", buffer, 16);
  return length == 0 || length >= 16 ? 96 : static_cast<unsigned>(_wtoi(buffer));
}

struct ExpectedPlacement {
  unsigned dpi;
  RECT window;  // left, top, right, bottom
};

// (10, 10) and 1280 x 720 logical pixels, truncated at each scale.
constexpr ExpectedPlacement kPlacements[] = {
    {96, {10, 10, 1290, 730}},
    {120, {12, 12, 1612, 912}},
    {144, {15, 15, 1935, 1095}},
};

TEST(RunnerWindow, CreatedHiddenAtTheMonitorScale) {
  const unsigned dpi = PrefixDpi();
  const auto expected = std::find_if(std::begin(kPlacements), std::end(kPlacements),
                                     [&](const ExpectedPlacement& placement) { return placement.dpi == dpi; });
  ASSERT_NE(expected, std::end(kPlacements)) << "no expectation for " << dpi << " DPI";

  RunnerProcess runner({});
  ASSERT_TRUE(runner.started()) << "CreateProcessW failed with error " << runner.start_error();
  HWND window = runner.WaitForWindow();
  ASSERT_NE(window, nullptr);
  // The trace is read once further down, so the lines counted there must have been written by the
  // time this wait ends.
  ASSERT_TRUE(runner.WaitForTraceLine("frame"));

  EXPECT_FALSE(IsWindowVisible(window));
  RECT actual{};
  GetWindowRect(window, &actual);
  EXPECT_EQ(actual.left, expected->window.left);
  EXPECT_EQ(actual.top, expected->window.top);
  EXPECT_EQ(actual.right, expected->window.right);
  EXPECT_EQ(actual.bottom, expected->window.bottom);

  const std::vector<std::string> trace = runner.Trace();
  EXPECT_EQ(CountLines(trace, "dpi_for_monitor " + std::to_string(dpi)), 1u);
  // The view is made for the client area, in physical pixels.
  RECT client{};
  // A client rectangle starts at (0, 0), so its right and bottom are the width and height.
  GetClientRect(window, &client);
  EXPECT_EQ(CountLines(trace, "view_controller_create width=" + std::to_string(client.right) +
                                  " height=" + std::to_string(client.bottom)),
            1u);
  // The manifest made the process per-monitor aware.
  const auto created = LinesStartingWith(trace, "engine_create ");
  // Fatal on a mismatch, because created[0] is read next.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(Field(created[0], "dpi_awareness"), "2");

  EXPECT_EQ(runner.Close(), 0u);
}

TEST(RunnerWindow, ShownOnlyByTheApplication) {
  RunnerProcess runner({.environment = {{L"CORVIA_STANDIN_SHOW_WINDOW", L"1"}}});
  HWND window = runner.WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(runner.WaitForTraceLine("show_window"));
  // Polled, since the trace line alone does not prove that the window is already visible.
  EXPECT_TRUE(Eventually([&] { return IsWindowVisible(window) != FALSE; }));
  EXPECT_EQ(runner.Close(), 0u);
}

}  // namespace
