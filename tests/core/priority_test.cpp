// set_process_priority against copies of the test core named as the proxy
// core, inside and outside the job that plays the core's, under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/os_error.hpp"
#include "core/client_identity.hpp"
#include "core/supervisor.hpp"
#include "outcome.hpp"
#include "wine_support.hpp"

namespace helper {
namespace {

using namespace wine_test;

// Copies of the test core under an allowed name, started in a job of the
// test's own that plays the core's job; they end with the test whatever
// happens.
class NamedCores {
 public:
  NamedCores(const TempDir& dir, const std::string& name) : path_(dir.file(name)) {
    CopyFileW(wide(testcore_path()).c_str(), wide(path_).c_str(), FALSE);
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  // Ended and waited for, so the next test finds none of them.
  ~NamedCores() {
    TerminateJobObject(job_.get(), 0);
    for (const auto& process : processes_) WaitForSingleObject(process.get(), kPatienceMs);
  }
  NamedCores(const NamedCores&) = delete;
  NamedCores& operator=(const NamedCores&) = delete;

  // Without SAFE_PATHS the test core only waits. `executable` is another
  // program to put in the same job.
  DWORD start(const std::string& executable = {}) {
    const std::string& image = executable.empty() ? path_ : executable;
    std::wstring command_line = L"\"" + wide(image) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    SetEnvironmentVariableW(L"SAFE_PATHS", nullptr);
    if (!CreateProcessW(wide(image).c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &created))
      return 0;
    AssignProcessToJobObject(job_.get(), created.hProcess);
    const UniqueHandle thread(created.hThread);
    processes_.emplace_back(created.hProcess);
    return created.dwProcessId;
  }

  HANDLE job() const { return job_.get(); }

  std::vector<DWORD> priority_classes() const {
    std::vector<DWORD> classes;
    for (const auto& process : processes_) classes.push_back(GetPriorityClass(process.get()));
    return classes;
  }

 private:
  std::string path_;
  UniqueHandle job_;
  std::vector<UniqueHandle> processes_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// The memory priority the system reports for `pid`, or nullopt when it
// cannot be read.
std::optional<ULONG> memory_priority(DWORD pid) {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  MEMORY_PRIORITY_INFORMATION memory{};
  if (!process || !GetProcessInformation(process.get(), ProcessMemoryPriority, &memory, sizeof memory))
    return std::nullopt;
  return memory.MemoryPriority;
}

bool lower_memory_priority(DWORD pid) {
  const UniqueHandle process(OpenProcess(PROCESS_SET_INFORMATION, FALSE, pid));
  MEMORY_PRIORITY_INFORMATION memory{};
  memory.MemoryPriority = MEMORY_PRIORITY_LOW;
  return process && SetProcessInformation(process.get(), ProcessMemoryPriority, &memory, sizeof memory);
}

// Whether this system sets a process's memory priority at all (Wine 8 does
// not), and its error when it does not.
std::optional<DWORD> memory_priority_unsupported() {
  MEMORY_PRIORITY_INFORMATION memory{};
  memory.MemoryPriority = MEMORY_PRIORITY_NORMAL;
  if (SetProcessInformation(GetCurrentProcess(), ProcessMemoryPriority, &memory, sizeof memory)) return std::nullopt;
  return GetLastError();
}

// The raise asked each process in `pids` for normal memory priority: where
// the system can, it holds now (each was lowered before) and its line is
// logged; where it cannot, the failure with the system's own error is
// logged once per process.
void expect_memory_priority_normal(const std::vector<std::string>& lines, const std::string& name,
                                   const std::vector<DWORD>& pids) {
  if (const auto unsupported = memory_priority_unsupported()) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Failed to set memory priority for " + name + ": " + hresult_error_text(*unsupported)),
              static_cast<std::ptrdiff_t>(pids.size()));
    return;
  }
  for (DWORD pid : pids) {
    EXPECT_TRUE(contains(lines, "Set memory priority for " + name + " (PID: " + std::to_string(pid) + ") to normal"));
    EXPECT_EQ(memory_priority(pid), std::optional<ULONG>(MEMORY_PRIORITY_NORMAL)) << pid;
  }
}

// Lowers each process's memory priority where the system can, so that only a
// raise that reaches the process shows.
void lower_where_supported(const std::vector<DWORD>& pids) {
  if (memory_priority_unsupported()) return;
  for (DWORD pid : pids) {
    ASSERT_TRUE(lower_memory_priority(pid)) << GetLastError();
    ASSERT_EQ(memory_priority(pid), std::optional<ULONG>(MEMORY_PRIORITY_LOW));
  }
}

TEST(Priority, RaisesEveryRunningCopyAndSetsItBack) {
  ServiceLog log;
  TempDir dir;
  NamedCores cores(dir, "CorviaTasvelCore.exe");
  const DWORD first = cores.start();
  const DWORD second = cores.start();
  ASSERT_TRUE(first != 0 && second != 0);
  lower_where_supported({first, second});
  if (HasFatalFailure()) return;

  const LogMark raise(log);
  EXPECT_EQ(test_support::message_of(set_process_priority(PriorityParams{"CorviaTasvelCore.exe", true}, cores.job(), log)), "");
  EXPECT_EQ(cores.priority_classes(), (std::vector<DWORD>{ABOVE_NORMAL_PRIORITY_CLASS, ABOVE_NORMAL_PRIORITY_CLASS}));
  const auto raised = raise.entries_since();
  for (DWORD pid : {first, second}) {
    EXPECT_TRUE(contains(raised, "Set priority for CorviaTasvelCore.exe (PID: " + std::to_string(pid) + ") to above normal"));
  }
  expect_memory_priority_normal(raised, "CorviaTasvelCore.exe", {first, second});

  const LogMark lower(log);
  EXPECT_EQ(test_support::message_of(set_process_priority(PriorityParams{"CorviaTasvelCore.exe", false}, cores.job(), log)), "");
  EXPECT_EQ(cores.priority_classes(), (std::vector<DWORD>{NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS}));
  const auto lowered = lower.entries_since();
  for (DWORD pid : {first, second})
    EXPECT_TRUE(contains(lowered, "Set priority for CorviaTasvelCore.exe (PID: " + std::to_string(pid) + ") to normal"));
  EXPECT_EQ(count_containing(lowered, "memory"), 0u) << "memory priority is left alone when lowering";
  // Left alone indeed: a lowered memory priority stays low.
  if (!memory_priority_unsupported()) {
    lower_where_supported({first, second});
    EXPECT_EQ(test_support::message_of(set_process_priority(PriorityParams{"CorviaTasvelCore.exe", false}, cores.job(), log)), "");
    for (DWORD pid : {first, second}) EXPECT_EQ(memory_priority(pid), std::optional<ULONG>(MEMORY_PRIORITY_LOW)) << pid;
  }
}

TEST(Priority, MatchesANameInAnyAsciiCaseAndLogsItAsSent) {
  ServiceLog log;
  TempDir dir;
  NamedCores cores(dir, "CorviaTasvelDevCore.exe");
  const DWORD pid = cores.start();
  ASSERT_NE(pid, 0u);
  lower_where_supported({pid});
  if (HasFatalFailure()) return;

  const LogMark mark(log);
  EXPECT_EQ(test_support::message_of(set_process_priority(PriorityParams{"corviatasveldevcore.exe", true}, cores.job(), log)), "");
  EXPECT_EQ(cores.priority_classes(), std::vector<DWORD>{ABOVE_NORMAL_PRIORITY_CLASS});
  const auto lines = mark.entries_since();
  EXPECT_TRUE(contains(lines, "Set priority for corviatasveldevcore.exe (PID: " + std::to_string(pid) + ") to above normal"));
  expect_memory_priority_normal(lines, "corviatasveldevcore.exe", {pid});
}

TEST(Priority, RefusesOtherNamesWithoutTouchingAnything) {
  ServiceLog log;
  TempDir dir;
  NamedCores cores(dir, "CorviaTasvelCore.exe");
  ASSERT_NE(cores.start(), 0u);
  const std::string full_path = dir.file("CorviaTasvelCore.exe");
  for (const std::string name : {"CorviaTasvelCore", full_path.c_str(), "testcore.exe", "CorviaTasvelCore.exe "}) {
    const LogMark mark(log);
    EXPECT_EQ(test_support::message_of(set_process_priority(PriorityParams{name, true}, cores.job(), log)), "Process " + name + " is not allowed");
    EXPECT_TRUE(mark.entries_since().empty());
  }
  EXPECT_EQ(cores.priority_classes(), std::vector<DWORD>{NORMAL_PRIORITY_CLASS});
}

// A process that only has the name, outside the core's job, is never
// touched, nor is a process in the job under another name; no job at all
// finds nothing.
TEST(Priority, ChangesOnlyTheNamedProcessesInTheCoresJob) {
  ServiceLog log;
  TempDir core_dir, outside_dir;
  NamedCores core(core_dir, "CorviaTasvelCore.exe");
  NamedCores outsider(outside_dir, "CorviaTasvelCore.exe");
  const DWORD in_job = core.start();
  const DWORD other_name = core.start(testcore_path());
  const DWORD outside = outsider.start();
  ASSERT_TRUE(in_job != 0 && other_name != 0 && outside != 0);

  const struct {
    const char* name;
    HANDLE job;
    const char* outcome;
    std::vector<DWORD> core_classes;
  } cases[] = {
      {"no_job", nullptr, "Process CorviaTasvelCore.exe not found", {NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS}},
      {"core_job", core.job(), "", {ABOVE_NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogMark mark(log);
    EXPECT_EQ(test_support::message_of(set_process_priority(PriorityParams{"CorviaTasvelCore.exe", true}, c.job, log)),
              c.outcome);
    EXPECT_EQ(core.priority_classes(), c.core_classes);
    EXPECT_EQ(outsider.priority_classes(), std::vector<DWORD>{NORMAL_PRIORITY_CLASS});
    const auto lines = mark.entries_since();
    for (DWORD untouched : {other_name, outside})
      EXPECT_EQ(count_containing(lines, "PID: " + std::to_string(untouched) + ")"), 0u) << untouched;
    if (c.job == nullptr) {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(Priority, ReportsANameWithNoProcessInTheJobAsNotFound) {
  ServiceLog log;
  TempDir dir;
  NamedCores cores(dir, "CorviaTasvelCore.exe");
  ASSERT_NE(cores.start(), 0u);
  const LogMark mark(log);
  EXPECT_EQ(test_support::message_of(set_process_priority(PriorityParams{"CorviaTasvelDevCore.exe", true}, cores.job(), log)),
            "Process CorviaTasvelDevCore.exe not found");
  EXPECT_TRUE(mark.entries_since().empty());
}

// With no core recorded, the supervisor finds nothing, whatever else runs
// under the name.
TEST(Priority, SupervisorWithoutACoreFindsNone) {
  auto log = std::make_shared<ServiceLog>();
  TempDir dir;
  NamedCores outsider(dir, "CorviaTasvelCore.exe");
  ASSERT_NE(outsider.start(), 0u);
  const auto supervisor = std::make_shared<CoreSupervisor>(CoreSettings{"", 0, true}, log);
  const auto me = identify_this_process();
  ASSERT_TRUE(me) << me.error();
  const LogMark mark(*log);
  EXPECT_EQ(test_support::message_of(supervisor->set_core_priority(PriorityParams{"CorviaTasvelCore.exe", true}, **me)),
            "Process CorviaTasvelCore.exe not found");
  EXPECT_EQ(outsider.priority_classes(), std::vector<DWORD>{NORMAL_PRIORITY_CLASS});
  EXPECT_TRUE(mark.entries_since().empty());
}

}  // namespace
}  // namespace helper
