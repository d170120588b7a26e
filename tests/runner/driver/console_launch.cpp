#include "console_launch.h"

#include <shellapi.h>

#include <chrono>

#include "harness.h"
#include "win32/owners.hpp"

namespace harness {
namespace {

// Runs the debug loop until the debuggee exits; closes its window once the
// first frame is traced.
std::optional<DWORD> DebugUntilExit(HANDLE process, const std::wstring& trace) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool close_sent = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!close_sent && !LinesStartingWith(ReadLines(trace), "frame").empty()) {
      for (HWND window : RunnerWindows()) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == GetProcessId(process)) PostMessageW(window, WM_CLOSE, 0, 0);
      }
      close_sent = true;
    }
    DEBUG_EVENT event{};
    if (!WaitForDebugEvent(&event, 100)) continue;
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
      case LOAD_DLL_DEBUG_EVENT:
        CloseDebugEventFile(event);
        break;
      case EXCEPTION_DEBUG_EVENT:
        if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
          status = DBG_EXCEPTION_NOT_HANDLED;
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
        return event.u.ExitProcess.dwExitCode;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  return std::nullopt;
}

}  // namespace

std::optional<DWORD> LaunchRunnerAndClose(const std::wstring& trace, bool under_debugger) {
  if (!under_debugger) {
    RunnerProcess runner({.trace_file = trace});
    if (!runner.WaitForTraceLine("frame")) return std::nullopt;
    return runner.Close();
  }
  SetEnvironmentVariableW(L"CORVIA_STANDIN_TRACE", trace.c_str());
  std::wstring command_line = L"\"" + RunnerExecutable() + L"\"";
  STARTUPINFOW startup{sizeof(startup)};
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(RunnerExecutable().c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                      DEBUG_ONLY_THIS_PROCESS, nullptr, RunnerFolder().c_str(), &startup, &process);
  SetEnvironmentVariableW(L"CORVIA_STANDIN_TRACE", nullptr);
  if (!started) return std::nullopt;
  const win32::UniqueHandle runner(process.hProcess);
  const win32::UniqueHandle main_thread(process.hThread);
  std::optional<DWORD> exit_code = DebugUntilExit(runner.get(), trace);
  if (!exit_code) {
    TerminateProcess(runner.get(), 99);
    DebugActiveProcessStop(process.dwProcessId);
  }
  return exit_code;
}

std::optional<DWORD> LaunchFromProcessWithoutConsole(const std::wstring& trace, bool under_debugger) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command_line = L"\"" + std::wstring(self) + L"\" " + kLaunchSwitch + L" " +
                              (under_debugger ? L"debug" : L"plain") + L" \"" + trace + L"\"";
  STARTUPINFOW startup{sizeof(startup)};
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                      &startup, &process))
    return std::nullopt;
  const win32::UniqueHandle launcher(process.hProcess);
  const win32::UniqueHandle main_thread(process.hThread);
  std::optional<DWORD> exit_code;
  if (WaitForSingleObject(launcher.get(), static_cast<DWORD>(2 * kPatience.count())) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(launcher.get(), &code);
    exit_code = code;
  } else {
    TerminateProcess(launcher.get(), 99);
  }
  return exit_code;
}

std::optional<int> RunLaunchSwitch() {
  int count = 0;
  const win32::UniqueLocal<LPWSTR> arguments(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!arguments || count != 4 || std::wstring(arguments.get()[1]) != kLaunchSwitch) return std::nullopt;
  std::optional<DWORD> exit_code =
      LaunchRunnerAndClose(arguments.get()[3], std::wstring(arguments.get()[2]) == L"debug");
  return exit_code ? static_cast<int>(*exit_code) : 99;
}

}  // namespace harness
