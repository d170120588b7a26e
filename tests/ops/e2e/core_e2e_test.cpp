// core.start, core.stop and process.set_priority through the helper service's
// pipe, under Wine, against real test-core processes. Each suite is one phase
// of run-phase.sh with its own machine environment; this program runs as
// CorviaTasvel.exe beside helper.exe, so the helper admits it in every mode.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client.hpp"
#include "request_text.hpp"
#include "rpc/auth.hpp"
#include "service_setup.hpp"
#include "../wine_support.hpp"

namespace {

using namespace ops_test;

// install hands this key to the service and call signs with it, so both must take it from here or
// the signatures would not match. A text that is not valid hex has no value to give.
std::vector<std::uint8_t> test_key() { return helper::decode_hex(CORVIA_OPS_E2E_KEY).value(); }

std::string own_folder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string folder = helper::wide_to_utf8_lossy(std::wstring_view(path, length));
  // Cuts at the last backslash and drops it, so "C:\\t\\a.exe" gives "C:\\t" and callers add their
  // own separator.
  return folder.substr(0, folder.rfind('\\'));
}

// The strings of a JSON array of strings, as helper.logs sends them.
std::vector<std::string> json_strings(const std::string& body, std::size_t from) {
  std::vector<std::string> strings;
  // A search from npos finds nothing, so callers may pass on a failed find and get an empty list.
  std::size_t i = body.find('[', from);
  if (i == std::string::npos) return strings;
  // Only a bracket between strings ends the array; the inner loop swallows whole strings, so a ']'
  // in a log line does no harm.
  for (++i; i < body.size() && body[i] != ']'; ++i) {
    if (body[i] != '"') continue;
    std::string value;
    for (++i; i < body.size() && body[i] != '"'; ++i) {
      if (body[i] != '\\') {
        value.push_back(body[i]);
        continue;
      }
      // Steps onto the character after the backslash, so an escaped quote is not taken for the end
      // of the string.
      const char kind = body[++i];
      switch (kind) {
        case 'n': value.push_back('\n'); break;
        case 'r': value.push_back('\r'); break;
        case 't': value.push_back('\t'); break;
        case 'b': value.push_back('\b'); break;
        case 'f': value.push_back('\f'); break;
        case 'u': value.push_back(static_cast<char>(std::stoi(body.substr(i + 1, 4), nullptr, 16))); i += 4; break;
        // The quote, the backslash and the slash stand for themselves after a backslash.
        default: value.push_back(kind);
      }
    }
    strings.push_back(value);
  }
  return strings;
}

// Drives the installed service from outside: installs and starts it, then sends signed requests
// over its pipe and turns each reply into text that a test can compare.
class Helper {
 public:
  void install() {
    binary_ = wide(own_folder() + "\\helper.exe");
    name_ = helperctl::derived_service_name(binary_);
    // Clears a service left by an earlier run. The name is derived from the binary's path, so the
    // same folder finds it again; the result is ignored because usually there is nothing to
    // remove.
    helperctl::uninstall_service(name_);
    helperctl::InstallOptions options;
    options.binary_path = binary_;
    options.key = test_key();
    auto installed = helperctl::install_service(options);
    // A failed ASSERT returns from this function only, which is why install returns void.
    ASSERT_TRUE(installed) << installed.error();
  }
  void remove() { helperctl::uninstall_service(name_); }

  // Starts the service unless it runs; gives the helper's process id.
  DWORD ensure_running() {
    auto status = helperctl::query_service(name_);
    // The reported state alone is not enough: a helper that has just ended itself can still be
    // listed as running, so its process is checked too.
    if (status && status.value().dwCurrentState == SERVICE_RUNNING) {
      const UniqueHandle process = open_process(status.value().dwProcessId);
      if (process && !has_ended(process.get())) return status.value().dwProcessId;
      // A helper that ended itself reports nothing; the service control
      // manager notices the process's end on its own.
      eventually([&] {
        status = helperctl::query_service(name_);
        return status && status.value().dwCurrentState != SERVICE_RUNNING;
      });
    }
    status = helperctl::start_service(name_);
    EXPECT_TRUE(status) << status.error();
    // Zero stands for a helper that did not start; SetUp asserts on it.
    if (!status) return 0;
    // Running is reported before the first pipe instance exists.
    const std::wstring pipe = wide(helperctl::default_pipe_name());
    // WaitNamedPipeW fails at once while no instance exists, but times out with ERROR_SEM_TIMEOUT
    // when instances exist and are busy. Either success or that timeout proves the pipe is there.
    eventually([&] { return WaitNamedPipeW(pipe.c_str(), 100) || GetLastError() == ERROR_SEM_TIMEOUT; });
    return status.value().dwProcessId;
  }

  // Opens the pipe anew for each request. Transport failures come back as text in angle brackets,
  // which matches no expected message and so shows up in the failing comparison.
  std::string call(const std::string& method, const std::string& body = {}, const std::string& id = "t") {
    const auto request = helperctl::signed_request(id, method, body, test_key());
    auto pipe = helperctl::open_pipe(helperctl::default_pipe_name());
    if (!pipe) return "<no pipe: " + pipe.error() + ">";
    auto reply = helperctl::exchange(pipe.value().get(), helperctl::encode_request(request));
    if (!reply || !reply.value().answered) return "<no response>";
    return reply.value().body;
  }

  // The failure message of a response, empty for success.
  std::string outcome_of(const std::string& method, const std::string& body) {
    const std::string response = call(method, body);
    // "t" is the default id of call, and the reply has to carry the same one. The expected log
    // lines with "[t]" rest on it too.
    if (helperctl::is_ok_response(response, "t")) return {};
    const std::size_t message = response.find("\"message\":");
    // Without a message the whole response is returned, so "<no response>" is never mistaken for
    // success.
    if (message == std::string::npos) return response;
    // Skips the 10 characters of "message": and puts a bracket in front, so that json_strings
    // undoes the escapes. From "message":"x"} it sees ["x"} and gives x.
    return json_strings("[" + response.substr(message + 10), 0).at(0);
  }

  std::string start(const std::string& path, const std::string& arg, const std::optional<std::string>& home) {
    return outcome_of("core.start", helperctl::encode_start_params(helper::StartParams{path, arg, home}));
  }
  std::string stop() { return outcome_of("core.stop", ""); }
  std::string priority(const std::string& name, bool enable) {
    return outcome_of("process.set_priority", helperctl::encode_priority_params(helper::PriorityParams{name, enable}));
  }
  std::vector<std::string> logs() {
    const std::string response = call("helper.logs");
    // When the call failed there is no "data" and the list is empty, which lets eventually simply
    // ask again.
    return json_strings(response, response.find("\"data\":"));
  }

 private:
  std::wstring binary_;
  std::string name_;
};

Helper& helper_service() {
  // One instance for the whole program: the name set by install is needed by every later start,
  // query and removal.
  static Helper instance;
  return instance;
}

// The helper's log entries after a mark: a core.start request with a unique
// id and no body, which logs its arrival and nothing else.
class LogCursor {
 public:
  // The mark is sent on construction, so a cursor has to be made before the action whose log lines
  // are wanted.
  LogCursor() : marker_(mark()) {}
  std::vector<std::string> entries_since() const {
    const auto all = helper_service().logs();
    const auto found = std::find(all.begin(), all.end(), marker_);
    // A placeholder entry rather than an empty list, so that a lost mark cannot pass for "nothing
    // was logged".
    if (found == all.end()) return {"<mark lost>"};
    return std::vector<std::string>(found + 1, all.end());
  }

 private:
  static std::string mark() {
    static int counter = 0;
    // The counter keeps ids apart within this run, mark-0, mark-1 and so on, so the search finds
    // this cursor's own line.
    const std::string id = "mark-" + std::to_string(counter++);
    helper_service().call("core.start", "", id);
    // Has to equal the helper's log line character for character, since entries_since searches for
    // the whole entry.
    return "Received core.start request [" + id + "]";
  }
  std::string marker_;
};

// Installs the service once per suite but makes sure before each test that it runs, because some
// tests end the helper. Every test therefore starts with a live helper and no core left by the one
// before.
class CoreE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() { helper_service().install(); }
  static void TearDownTestSuite() {
    helper_service().stop();
    helper_service().remove();
  }
  void SetUp() override {
    helper_pid_ = helper_service().ensure_running();
    ASSERT_NE(helper_pid_, 0u);
    core_ = testcore_path();
  }
  // The outcome is ignored: after a test that ended the helper, there is no pipe to answer.
  void TearDown() override { helper_service().stop(); }

  std::string start(const TempDir& home, const std::string& script) {
    // The script must be on disk before the start request, as the core may run at once.
    EXPECT_TRUE(write_file(home.file("testcore.txt"), script));
    return helper_service().start(core_, "7890", home.path());
  }
  // Starts a core running `script`, which writes r.txt; gives its report.
  std::optional<Report> start_reporting(const TempDir& home, const std::string& script = "report r.txt\nwait\n") {
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(start(home, script), "");
    return await_report(home.file("r.txt"));
  }

  // Taken afresh in each SetUp, as the helper may have been started again under another id.
  DWORD helper_pid_ = 0;
  std::string core_;
};

// Phase "dev": HELPER_PIPE_NAME holds "Dev", so the helper is in development
// mode and watches its core.
using DevCore = CoreE2E;

TEST_F(DevCore, ReplacesTheCoreAndKeepsOneRecord) {
  TempDir first_home, second_home;
  const auto first = start_reporting(first_home);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("parent_pid"), std::to_string(helper_pid_));
  // Opened while the core still runs: the handle keeps its exit state and times readable after the
  // end, when the id alone could be gone or reused.
  const UniqueHandle first_core = open_process(std::stoul(first->at("pid")));

  const auto second = start_reporting(second_home);
  ASSERT_TRUE(second);
  EXPECT_TRUE(has_ended(first_core.get())) << "the first core outlived the second start";
  const UniqueHandle second_core = open_process(std::stoul(second->at("pid")));
  FILETIME created, exited, kernel, user, second_created, unused;
  ASSERT_TRUE(GetProcessTimes(first_core.get(), &created, &exited, &kernel, &user));
  ASSERT_TRUE(GetProcessTimes(second_core.get(), &second_created, &unused, &kernel, &user));
  // The first core's exit may not be later than the second one's creation, so the two never ran
  // side by side. Equal times are accepted.
  EXPECT_LE(CompareFileTime(&exited, &second_created), 0);

  EXPECT_EQ(helper_service().stop(), "");
  EXPECT_TRUE(has_ended(second_core.get())) << "core.stop answered before the recorded core had ended";
  // The script only waits, so this code comes from being ended by the stop and not from an exit of
  // its own.
  EXPECT_EQ(exit_code_of(second_core.get()), 1u);
}

TEST_F(DevCore, ADigestMismatchLeavesTheRunningCoreAlone) {
  TempDir home, other;
  const auto running = start_reporting(home);
  ASSERT_TRUE(running);
  const UniqueHandle core = open_process(std::stoul(running->at("pid")));
  const std::string foreign = other.file("core.exe");
  // The added text changes the file's digest while the path stays well-formed, so only the digest
  // check can refuse it.
  ASSERT_TRUE(write_file(foreign, read_file(core_).value_or("") + "not the pinned core"));

  const std::string outcome = helper_service().start(foreign, "7890", other.path());
  // Finding the text at position 0 makes this a prefix test; the digests themselves are not
  // compared.
  EXPECT_EQ(outcome.rfind("The SHA256 hash of the program requesting execution is: ", 0), 0u) << outcome;
  EXPECT_NE(outcome.find(". The helper program only allows execution of applications with the SHA256 hash: "),
            std::string::npos);
  // The digest is judged before the old core is replaced, so a refused start costs nothing.
  EXPECT_FALSE(has_ended(core.get()));
}

TEST_F(DevCore, RefusesBadRequestsBeforeOpeningAnything) {
  TempDir home;
  const auto running = start_reporting(home);
  ASSERT_TRUE(running);
  const UniqueHandle core = open_process(std::stoul(running->at("pid")));
  // Held without sharing: a request that reached the open would fail there.
  const std::string held_path = home.file("held.exe");
  ASSERT_TRUE(CopyFileW(wide(core_).c_str(), wide(held_path).c_str(), FALSE));
  // A share mode of 0 makes every other open of the file fail with error 32, a sharing violation.
  const UniqueHandle held(CreateFileW(wide(held_path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  // Each row breaks one rule and keeps the rest valid. In the last one home_dir exists, but as a
  // file.
  const struct {
    std::string path, arg;
    std::optional<std::string> home;
    std::string message;
  } cases[] = {
      {"held.exe", "7890", home.path(), "path must be absolute"},
      {held_path, "-1", home.path(), "core arg must not be a flag"},
      {held_path, "C:\\run\\a|b.sock", home.path(), "core arg contains forbidden characters"},
      {held_path, "C:\\run\\core.sock.txt", home.path(), "core arg path must be a socket path"},
      {held_path, "7890", std::nullopt, "home_dir is required"},
      {held_path, "7890", held_path, "home_dir is not an existing directory"},
  };
  for (const auto& c : cases) {
    // A new cursor per row, so the list below holds this request's entries and no others.
    const LogCursor cursor;
    EXPECT_EQ(helper_service().start(c.path, c.arg, c.home), c.message);
    EXPECT_EQ(cursor.entries_since(), (std::vector<std::string>{"Received core.start request [t]", c.message}));
  }
  // The counterpart to the rows above: a well-formed request does reach the open and fails on the
  // held file, which proves that the others stopped earlier.
  EXPECT_NE(helper_service().start(held_path, "7890", home.path()).find("(os error 32)"), std::string::npos);
  EXPECT_FALSE(has_ended(core.get()));
}

TEST_F(DevCore, StopEndsWhatTheCoreStartedAndStopWithoutACoreSucceeds) {
  TempDir home;
  const auto report = start_reporting(home, "child\nreport r.txt\nwait\n");
  ASSERT_TRUE(report);
  const UniqueHandle core = open_process(std::stoul(report->at("pid")));
  // The child is opened before the stop, while its id is sure to mean this process.
  const UniqueHandle child = open_process(std::stoul(report->at("child_pid")));
  ASSERT_TRUE(core && child);
  EXPECT_EQ(helper_service().stop(), "");
  EXPECT_TRUE(has_ended(core.get()));
  // The child gets kPatienceMs to end, whereas the core must be gone when the stop answers.
  EXPECT_TRUE(has_ended(child.get(), kPatienceMs));
  // No core is recorded any more, and the stop still reports success.
  EXPECT_EQ(helper_service().stop(), "");
}

TEST_F(DevCore, TwoStartsMakeOneWatcherThatAStopEndsQuietly) {
  // Set before both starts, so an exit line for the replaced core would be caught as well as one
  // for the stopped core.
  const LogCursor cursor;
  TempDir first, second;
  ASSERT_TRUE(start_reporting(first));
  ASSERT_TRUE(start_reporting(second));
  EXPECT_EQ(helper_service().stop(), "");
  Sleep(1500);  // three watcher passes
  const UniqueHandle helper = open_process(helper_pid_);
  EXPECT_FALSE(has_ended(helper.get()));
  for (const auto& entry : cursor.entries_since()) EXPECT_EQ(entry.find("Core process exited"), std::string::npos);
}

TEST_F(DevCore, SetsPriorityOfEveryAllowedCopy) {
  TempDir dir;
  const std::string copy = dir.file("CorviaTasvelCore.exe");
  ASSERT_TRUE(CopyFileW(wide(core_).c_str(), wide(copy).c_str(), FALSE));
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the job's last handle ends the copies, so they do not outlive a test that an ASSERT
  // leaves early.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  std::vector<UniqueHandle> copies;
  std::vector<DWORD> pids;
  // The copies inherit this program's environment, so the variable has to go before they are
  // created.
  SetEnvironmentVariableW(L"SAFE_PATHS", nullptr);
  for (int i = 0; i < 2; ++i) {
    // CreateProcessW may write to the command line, so it needs a buffer of its own and not a
    // literal.
    std::wstring command_line = L"\"" + wide(copy) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    ASSERT_TRUE(CreateProcessW(wide(copy).c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &created));
    AssignProcessToJobObject(job.get(), created.hProcess);
    CloseHandle(created.hThread);
    copies.emplace_back(created.hProcess);
    pids.push_back(created.dwProcessId);
  }

  const LogCursor raised;
  // The case differs from the file's name on purpose: the match ignores it, and the log lines
  // repeat the name as requested.
  EXPECT_EQ(helper_service().priority("corviatasvelcore.exe", true), "");
  for (const auto& process : copies) EXPECT_EQ(GetPriorityClass(process.get()), DWORD{ABOVE_NORMAL_PRIORITY_CLASS});
  const auto raised_lines = raised.entries_since();
  for (DWORD pid : pids)
    EXPECT_NE(std::find(raised_lines.begin(), raised_lines.end(),
                        "Set priority for corviatasvelcore.exe (PID: " + std::to_string(pid) + ") to above normal"),
              raised_lines.end());

  const LogCursor lowered;
  EXPECT_EQ(helper_service().priority("CorviaTasvelCore.exe", false), "");
  for (const auto& process : copies) EXPECT_EQ(GetPriorityClass(process.get()), DWORD{NORMAL_PRIORITY_CLASS});
  for (const auto& entry : lowered.entries_since()) EXPECT_EQ(entry.find("memory"), std::string::npos) << entry;

  const LogCursor refused;
  // A full path is refused even though its last part is an allowed name. The next call has an
  // allowed name that nothing runs under, and gets the other message.
  EXPECT_EQ(helper_service().priority(copy, true), "Process " + copy + " is not allowed");
  EXPECT_EQ(helper_service().priority("CorviaTasvelDevCore.exe", true), "Process CorviaTasvelDevCore.exe not found");
  EXPECT_EQ(refused.entries_since(), std::vector<std::string>{}) << "refusals add nothing to the log";

  TerminateJobObject(job.get(), 0);
  // TerminateJobObject does not wait, and Windows does not delete the file of a running program,
  // so the copies must be gone before dir is.
  for (const auto& process : copies) WaitForSingleObject(process.get(), kPatienceMs);
}

// The core exits, so the helper ends after it: runs late in its phase.
TEST_F(DevCore, ZyLogsTheCoresStandardErrorInOrderAndEndsAfterIt) {
  const LogCursor cursor;
  TempDir home;
  // Opened before the core starts, because the helper ends during this test and its exit code is
  // read afterwards.
  const UniqueHandle helper = open_process(helper_pid_);
  // Shows how lines are cut: \r\n is one line end, the blank line is kept, and "c" is logged
  // without a line end of its own.
  ASSERT_EQ(start(home, "stderr a\\r\\nb\\n\\nc\nexit 0\n"), "");
  std::vector<std::string> lines;
  // Six entries: the request's arrival, the four lines "a", "b", "" and "c", and the watcher's
  // exit line.
  ASSERT_TRUE(eventually([&] { return (lines = cursor.entries_since()).size() >= 6; }))
      << testing::PrintToString(lines);
  // The watcher's line comes from another thread; only the core's own lines
  // have an order.
  const std::string exited = "Core process exited: exit code: 0";
  ASSERT_EQ(std::count(lines.begin(), lines.end(), exited), 1) << testing::PrintToString(lines);
  // Taken out wherever it landed, so that the rest can be compared in exact order.
  lines.erase(std::find(lines.begin(), lines.end(), exited));
  EXPECT_EQ(lines, (std::vector<std::string>{"Received core.start request [t]", "a", "b", "", "c"}));
  EXPECT_TRUE(has_ended(helper.get(), kPatienceMs));
  EXPECT_EQ(exit_code_of(helper.get()), 0u);
}

// Ends the helper: runs last in its phase.
TEST_F(DevCore, ZzAStartWithinTheGraceKeepsTheHelperThenItsExitEndsIt) {
  TempDir first, second;
  const auto report = start_reporting(first, "report r.txt\nexit 0\n");
  ASSERT_TRUE(report);
  const UniqueHandle helper = open_process(helper_pid_);
  std::vector<std::string> logs;
  // The log can still be read after the core's exit because the helper waits before it ends
  // itself.
  ASSERT_TRUE(eventually([&] {
    logs = helper_service().logs();
    return std::find(logs.begin(), logs.end(), "Core process exited: exit code: 0") != logs.end();
  }));
  // Within the 5 seconds the watcher waits: the helper stays for this core.
  ASSERT_TRUE(start_reporting(second, "report r.txt\nsleep 6000\ncrash\n"));
  // The second core sleeps past the 5 seconds counted from the first exit. Had the new start not
  // kept the helper, it would be gone before this crash could be logged; 0xc0000005 is the access
  // violation code.
  ASSERT_TRUE(eventually([&] {
    logs = helper_service().logs();
    return std::find(logs.begin(), logs.end(), "Core process exited: exit code: 0xc0000005") != logs.end();
  }));
  // About 5 seconds after the second core's end, the helper ends itself.
  EXPECT_TRUE(has_ended(helper.get(), kPatienceMs));
  EXPECT_EQ(exit_code_of(helper.get()), 0u);
}

// Phase "service": an ordinary installation; nothing watches the core.
using ServiceCore = CoreE2E;

TEST_F(ServiceCore, StopOfACoreThatExitedByItselfSucceeds) {
  const LogCursor cursor;
  TempDir home;
  const auto report = start_reporting(home, "report r.txt\nexit 7\n");
  ASSERT_TRUE(report);
  const UniqueHandle core = open_process(std::stoul(report->at("pid")));
  ASSERT_TRUE(has_ended(core.get(), kPatienceMs));
  Sleep(1500);  // a development-mode watcher would have spoken by now
  EXPECT_EQ(helper_service().stop(), "");
  // Still the script's own code, so the stop did not touch the ended process.
  EXPECT_EQ(exit_code_of(core.get()), 7u);
  // Only the arrival is logged; an exit line here would mean that something watches the core in
  // this mode.
  EXPECT_EQ(cursor.entries_since(), std::vector<std::string>{"Received core.start request [t]"});
  EXPECT_FALSE(has_ended(open_process(helper_pid_).get()));
}

// Ends the helper: runs last in its phase.
TEST_F(ServiceCore, ZzKillingTheHelperEndsTheCoreAndItsChild) {
  TempDir home;
  const auto report = start_reporting(home, "child\nreport r.txt\nwait\n");
  ASSERT_TRUE(report);
  const UniqueHandle core = open_process(std::stoul(report->at("pid")));
  const UniqueHandle child = open_process(std::stoul(report->at("child_pid")));
  // Ending a process and waiting for it are separate access rights, and both are needed here.
  const UniqueHandle helper(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, helper_pid_));
  ASSERT_TRUE(core && child && helper);
  // Termination gives the helper no chance to clean up, so the core and its child must end without
  // any of its code running.
  ASSERT_TRUE(TerminateProcess(helper.get(), 9));
  EXPECT_TRUE(has_ended(core.get(), kPatienceMs)) << "the core outlived the helper";
  EXPECT_TRUE(has_ended(child.get(), kPatienceMs)) << "the core's child outlived the helper";
}

}  // namespace
