// Row 9: the runner with the stand-ins, from its start until its hidden
// window exists, against a bare program that creates the same window.
//   runner_bench.exe RUNNER_EXE BARE_WINDOW_EXE WORK_FOLDER [ROUNDS]
// Both programs are timed the same way, from outside: from CreateProcess until
// a top-level window of the runner's class owned by the new process exists.
// Neither program writes anything for the timing, and the stand-in engine's
// trace stays off, so the runner pays nothing a real engine would not make it
// pay. WORK_FOLDER receives the times of every round (rounds.txt).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "win32/owners.hpp"

namespace {

constexpr wchar_t kWindowClassName[] = L"CORVIATASVEL_RUNNER_WIN32_WINDOW";
// Each look and each wait is a request to the Wine server, which the program
// being timed needs for its own start (about 1600 requests until its window):
// a look every millisecond would add about half as many again. Both programs
// are looked for alike, so the interval only rounds both times up alike.
constexpr DWORD kLookIntervalMilliseconds = 5;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "runner_bench: %s\n", what.c_str());
  std::exit(1);
}

// The window of the class that `process_id` owns, if it exists yet. Found as
// soon as the system has made it, during its creation.
HWND window_of(DWORD process_id) {
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, kWindowClassName, nullptr)) != nullptr;) {
    DWORD owner = 0;
    if (GetWindowThreadProcessId(window, &owner) != 0 && owner == process_id) return window;
  }
  return nullptr;
}

double cpu_seconds(HANDLE process) {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& time) {
    return (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

struct Start {
  double seconds;      // until the window existed
  double cpu_seconds;  // the program's own processor time by then
};

// Starts `exe`, waits until its window exists, closes it again and yields the
// time to the window.
Start time_to_window(const std::wstring& exe) {
  const std::wstring folder = exe.substr(0, exe.find_last_of(L"\\/"));
  std::wstring command = L"\"" + exe + L"\"";

  const win32::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  const auto start = std::chrono::steady_clock::now();
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                      &created))
    fail("cannot start a program");
  const win32::UniqueHandle process(created.hProcess), thread(created.hThread);
  AssignProcessToJobObject(job.get(), process.get());

  HWND window = nullptr;
  std::optional<Start> result;
  while (!result) {
    if ((window = window_of(created.dwProcessId)) != nullptr) {
      result = Start{bench::seconds_since(start), cpu_seconds(process.get())};
      break;
    }
    // A runner that found another instance hands over and ends here too.
    if (WaitForSingleObject(process.get(), kLookIntervalMilliseconds) == WAIT_OBJECT_0)
      fail("the program ended before its window existed");
    if (bench::seconds_since(start) > 60) fail("no window after 60 s");
  }

  // Closed as a user would, so that the next start finds no running instance;
  // the message waits in the queue until the program runs its loop.
  PostMessageW(window, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(process.get(), 15000) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 5000);
  }
  return *result;
}

std::string range_text(const std::vector<double>& values, const char* pattern) {
  return bench::format(pattern, bench::percentile(values, 0)) + ".." +
         bench::format(pattern, bench::percentile(values, 100));
}

void write_rounds(const std::wstring& path, const std::vector<double>& runner_ms, const std::vector<double>& bare_ms) {
  const win32::UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
  std::string text = "round runner_ms bare_ms ratio\n";
  for (std::size_t i = 0; i < runner_ms.size() && i < bare_ms.size(); ++i)
    text += std::to_string(i + 1) + bench::format(" %.1f", runner_ms[i]) + bench::format(" %.1f", bare_ms[i]) +
            bench::format(" %.3f\n", runner_ms[i] / bare_ms[i]);
  DWORD written = 0;
  WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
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
  // Traced, the stand-in engine hooks imports and appends to a file before
  // the window exists: work that no real engine does.
  SetEnvironmentVariableW(L"CORVIA_STANDIN_TRACE", nullptr);

  // First starts load every library from disk; neither side pays that.
  time_to_window(runner);
  time_to_window(bare);
  std::vector<double> runner_ms, bare_ms, runner_cpu_ms, bare_cpu_ms;
  bench::alternate_rounds(rounds, [&](bool figure) {
    const Start started = time_to_window(figure ? runner : bare);
    (figure ? runner_ms : bare_ms).push_back(started.seconds * 1000);
    (figure ? runner_cpu_ms : bare_cpu_ms).push_back(started.cpu_seconds * 1000);
  });
  write_rounds(work + L"\\rounds.txt", runner_ms, bare_ms);

  // Each round's two starts ran back to back, under the same load.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < runner_ms.size(); ++i) ratios.push_back(runner_ms[i] / bare_ms[i]);
  const double figure = bench::median(runner_ms), baseline = bench::median(bare_ms);
  bench::print_row("9", "runner start until its hidden window exists (stand-ins)", bench::format("%.0f ms", figure),
                   bench::format("%.0f ms bare window program", baseline), figure / baseline, 1.3);
  bench::print_note("9", "per-round ratios " + range_text(ratios, "%.2f") +
                             bench::format(" (median %.2f)", bench::median(ratios)) + "; runner " +
                             range_text(runner_ms, "%.0f") + " ms, bare " + range_text(bare_ms, "%.0f") + " ms, " +
                             std::to_string(rounds) + " rounds each, looked for every " +
                             std::to_string(kLookIntervalMilliseconds) + " ms");
  // The programs' own processor time moves less with the machine's load than
  // the time does; the Wine server's work for them is not in it.
  bench::print_note("9", bench::format("processor time until the window (medians): runner %.0f ms",
                                       bench::median(runner_cpu_ms)) +
                             bench::format(", bare %.0f ms", bench::median(bare_cpu_ms)));
  return 0;
}
