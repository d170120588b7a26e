// Pure rules of the runner's start-up: no operating system involved, so they
// build and are tested on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

// True unless an argument is exactly "--exit" or "--restart" (byte for byte).
bool ShouldCheckRunningInstance(const std::vector<std::string>& arguments);

// A logical coordinate or length at the given DPI (96 = 100 %), truncated.
int ScaleForDpi(int logical, unsigned dpi);

// Show commands, as the window placement reports and ShowWindow takes them.
inline constexpr unsigned kShowNormal = 1;
inline constexpr unsigned kShowMinimized = 2;
inline constexpr unsigned kShowMaximized = 3;
inline constexpr unsigned kRestore = 9;

// How a running instance's window is brought back, from its placement.
unsigned ShowCommandForRunningWindow(unsigned placement_show_command);

}  // namespace runner
