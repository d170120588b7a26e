// Row 5: the runner with the stand-ins, from its start until its hidden
// window exists, against a bare program that creates the same window.
//   runner_bench.exe RUNNER_EXE BARE_WINDOW_EXE WORK_FOLDER [ROUNDS]
// Both programs are timed the same way: from CreateProcess until their trace
// file (CORVIA_STANDIN_TRACE) holds the first line written after the window
// was created. For the runner that is the stand-in engine's "engine_create"
// (the window is made before the engine, in Win32Window::Create); for the
// bare program it is its own "window_created".
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "win32/owners.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr wchar_t kWindowClassName[] = L"CORVIATASVEL_RUNNER_WIN32_WINDOW";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "runner_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string file_text(const std::wstring& path) {
  const win32::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {};
  std::string text;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got != 0) text.append(chunk, got);
  return text;
}

bool has_line_starting_with(const std::string& text, const std::string& prefix) {
  std::size_t start = 0;
  while (start < text.size()) {
    if (text.compare(start, prefix.size(), prefix) == 0) return true;
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

HWND window_of(DWORD process_id) {
  struct Search {
    DWORD process_id;
    HWND found;
  } search{process_id, nullptr};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* search = reinterpret_cast<Search*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64];
        if (owner == search->process_id && GetClassNameW(window, name, 64) && std::wstring(name) == kWindowClassName) {
          search->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Starts `exe`, waits until its trace holds `marker`, closes it again and
// yields the seconds to the marker.
double time_to_window(const std::wstring& exe, const std::wstring& trace, const std::string& marker) {
  DeleteFileW(trace.c_str());
  SetEnvironmentVariableW(L"CORVIA_STANDIN_TRACE", trace.c_str());
  const std::wstring folder = exe.substr(0, exe.find_last_of(L"\\/"));
  std::wstring command = L"\"" + exe + L"\"";

  const win32::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  const auto start = Clock::now();
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                      &created))
    fail("cannot start a program");
  const win32::UniqueHandle process(created.hProcess), thread(created.hThread);
  AssignProcessToJobObject(job.get(), process.get());

  std::optional<double> seconds;
  while (!seconds) {
    if (has_line_starting_with(file_text(trace), marker)) {
      seconds = bench::seconds_since(start);
      break;
    }
    if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) fail("the program ended before its window existed");
    if (bench::seconds_since(start) > 60) fail("no window after 60 s");
    Sleep(1);
  }

  // Closed as a user would, so that the next start finds no running instance.
  HWND window = nullptr;
  for (int attempt = 0; attempt < 200 && window == nullptr; ++attempt) {
    window = window_of(created.dwProcessId);
    if (window == nullptr) Sleep(10);
  }
  if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(process.get(), 15000) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 5000);
  }
  return *seconds;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    std::fputs("usage: runner_bench RUNNER_EXE BARE_WINDOW_EXE WORK_FOLDER [ROUNDS]\n", stderr);
    return 2;
  }
  const std::wstring runner = argv[1], bare = argv[2], work = argv[3];
  const int rounds = argc > 4 ? std::max(1, _wtoi(argv[4])) : 9;
  CreateDirectoryW(work.c_str(), nullptr);
  const std::wstring trace = work + L"\\trace.txt";

  // First starts load every library from disk; neither side pays that.
  time_to_window(runner, trace, "engine_create");
  time_to_window(bare, trace, "window_created");
  std::vector<double> runner_ms, bare_ms;
  bench::alternate_rounds(rounds, [&](bool figure) {
    if (figure)
      runner_ms.push_back(time_to_window(runner, trace, "engine_create") * 1000);
    else
      bare_ms.push_back(time_to_window(bare, trace, "window_created") * 1000);
  });
  const double figure = bench::median(runner_ms), baseline = bench::median(bare_ms);
  bench::print_row("5", "runner start until its hidden window exists (stand-ins)", bench::format("%.0f ms", figure),
                   bench::format("%.0f ms bare window program", baseline), figure / baseline, 1.3);
  bench::print_note("5", "runner " + bench::format("%.0f", bench::percentile(runner_ms, 0)) + ".." +
                             bench::format("%.0f ms", bench::percentile(runner_ms, 100)) + ", bare " +
                             bench::format("%.0f", bench::percentile(bare_ms, 0)) + ".." +
                             bench::format("%.0f ms", bench::percentile(bare_ms, 100)) + ", " +
                             std::to_string(rounds) + " rounds each");
  return 0;
}
