// Launches for the console cases: directly, or through a copy of this driver
// that runs without a console, optionally as the runner's debugger.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace harness {

inline constexpr wchar_t kLaunchSwitch[] = L"--launch-runner";

// Starts the runner with `trace`, waits for its first frame, closes it and
// returns its exit code.
std::optional<DWORD> LaunchRunnerAndClose(const std::wstring& trace, bool under_debugger);

// The same from a child of this driver started without a console.
std::optional<DWORD> LaunchFromProcessWithoutConsole(const std::wstring& trace, bool under_debugger);

// The child's side: handles `kLaunchSwitch <debug|plain> <trace>`; returns
// the exit code for main, or nullopt when the switch is absent.
std::optional<int> RunLaunchSwitch();

}  // namespace harness
