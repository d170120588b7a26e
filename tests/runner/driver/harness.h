// Starts CorviaTasvel.exe in a kill-on-close job with a trace file, finds its
// window and reads what the stand-ins traced.
#pragma once

#include <windows.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "win32/owners.hpp"

namespace harness {

// Bounds for waiting on another process; generous, since Wine can be slow.
inline constexpr std::chrono::milliseconds kPatience{30000};
// Wine's minidump writer takes tens of seconds on a busy machine.
inline constexpr std::chrono::milliseconds kDumpPatience{240000};

inline constexpr wchar_t kWindowClass[] = L"CORVIATASVEL_RUNNER_WIN32_WINDOW";
inline constexpr wchar_t kWindowTitle[] = L"Corvia Tasvel";
inline constexpr wchar_t kViewClass[] = L"CORVIA_STANDIN_FLUTTER_VIEW";

// Folder holding the runner and the stand-ins (from CORVIA_RUNNER_DIR).
std::wstring RunnerFolder();
std::wstring RunnerExecutable();
// A fresh folder for one test case under CORVIA_TEST_WORK_DIR.
std::wstring FreshWorkFolder(const std::wstring& name);

std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

// Environment changes for a launch: a value, or nullopt to remove the name.
using EnvironmentChanges = std::map<std::wstring, std::optional<std::wstring>>;

class RunnerProcess {
 public:
  struct Options {
    std::wstring executable = RunnerExecutable();
    std::vector<std::wstring> arguments;
    EnvironmentChanges environment;
    std::wstring trace_file;   // empty: a new one in the work folder
    std::wstring stderr_file;  // empty: standard error is not captured
    std::wstring working_folder;  // empty: the executable's folder
  };

  explicit RunnerProcess(Options options);
  ~RunnerProcess();
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  bool started() const { return static_cast<bool>(process_); }
  // Why the process was not created: CreateProcessW's error, 0 once started.
  DWORD start_error() const { return start_error_; }
  DWORD pid() const { return pid_; }
  DWORD main_thread_id() const { return main_thread_id_; }
  const std::wstring& trace_file() const { return trace_file_; }

  // The process's top-level runner window, once it exists.
  HWND WaitForWindow();
  // Waits until the trace holds a line equal to `line` (or starting with it).
  bool WaitForTraceLine(const std::string& line);
  std::vector<std::string> Trace() const;
  std::optional<DWORD> WaitForExit(std::chrono::milliseconds patience = kPatience);
  // Closes the window as a user would and returns the exit code.
  std::optional<DWORD> Close();

 private:
  win32::UniqueHandle process_;
  win32::UniqueHandle job_;
  DWORD pid_ = 0;
  DWORD main_thread_id_ = 0;
  DWORD start_error_ = 0;
  std::wstring trace_file_;
  HWND window_ = nullptr;
};

std::vector<std::string> ReadLines(const std::wstring& path);
std::string ReadFile(const std::wstring& path);
size_t CountLines(const std::vector<std::string>& lines, const std::string& exact);
std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix);
// Value of " key=value" in a trace line.
std::string Field(const std::string& line, const std::string& key);

// All runner windows (class and title) that exist now.
std::vector<HWND> RunnerWindows();
HWND ViewOf(HWND top_level);

// Polls `condition` until it holds or kPatience has passed.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    Sleep(50);
  }
}

// A registry value under HKCU for the duration of a test.
void SetUserValue(const std::wstring& key, const std::wstring& name, DWORD type, const void* data, DWORD size);
void DeleteUserValue(const std::wstring& key, const std::wstring& name);
bool UserValueExists(const std::wstring& key, const std::wstring& name);

bool CopyRunnerInto(const std::wstring& folder);
// A debugger owns the image file that a process-start or library-load debug
// event hands it; this closes it, and does nothing for other events.
void CloseDebugEventFile(const DEBUG_EVENT& event);
// True when this program runs under Wine rather than Windows.
bool UnderWine();
uint64_t UnixMillisecondsNow();

}  // namespace harness
