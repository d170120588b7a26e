/*
 * Table-driven checks of three launch decisions: which arguments skip the running-instance check,
 * how sizes scale with DPI, and which show command a running window gets.
 */
#include "logic/launch_rules.h"

#include <gtest/gtest.h>

namespace {

struct SwitchCase {
  std::vector<std::string> arguments;
  bool check_running_instance;
};

// A switch counts at any position, but only as a whole argument in exact case.
TEST(LaunchRules, OnlyExactSwitchesSkipTheRunningInstance) {
  const SwitchCase cases[] = {
      {{}, true},
      {{"--restart"}, false},
      {{"corvia://open", "--exit"}, false},
      {{"a", "--restart", "b"}, false},
      {{"--Restart"}, true},
      {{"--EXIT"}, true},
      {{"--exit=1"}, true},
      {{"--restart "}, true},
      {{"-restart"}, true},
      {{"--restart--exit"}, true},
  };
  for (const SwitchCase& c : cases) {
    std::string joined;
    // Brackets keep argument edges visible in a failure message: the trailing-space case prints as
    // [--restart ].
    for (const auto& argument : c.arguments) joined += "[" + argument + "]";
    EXPECT_EQ(runner::ShouldCheckRunningInstance(c.arguments), c.check_running_instance) << joined;
  }
}

// Expected values are logical * dpi / 96 with the fraction dropped: 7 at 120 is 8.75, giving 8,
// and -10 at 120 is -12.5, giving -12, where rounding down would give -13.
TEST(LaunchRules, ScalingTruncatesTowardZero) {
  struct {
    int logical;
    unsigned dpi;
    int expected;
  } const cases[] = {
      {10, 96, 10},   {1280, 96, 1280}, {10, 120, 12},   {1280, 120, 1600}, {720, 120, 900},
      {10, 144, 15},  {1280, 144, 1920}, {10, 168, 17},  {1, 120, 1},       {-10, 120, -12},
      {7, 120, 8},    {1, 72, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runner::ScaleForDpi(c.logical, c.dpi), c.expected) << c.logical << " at " << c.dpi;
}

TEST(LaunchRules, RunningWindowIsRestoredKeptMaximizedOrShownNormally) {
  EXPECT_EQ(runner::ShowCommandForRunningWindow(runner::kShowMinimized), runner::kRestore);
  EXPECT_EQ(runner::ShowCommandForRunningWindow(runner::kShowMaximized), runner::kShowMaximized);
  for (unsigned other : {0u, 1u, 4u, 5u, 9u, 10u})
    EXPECT_EQ(runner::ShowCommandForRunningWindow(other), runner::kShowNormal) << other;
}

}  // namespace
