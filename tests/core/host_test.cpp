// The scenarios that end the helper process, played by core_host.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/command_line.hpp"
#include "core/launch.hpp"
#include "core/supervisor.hpp"
#include "wine_support.hpp"

namespace helper {
namespace {

using namespace wine_test;

// What a finished host leaves behind: its exit code and its stdout and stderr, split into lines. A
// host that could not be started leaves the defaults, 0 and no lines, so the failure recorded by
// run_host is what tells that case from a clean exit.
struct HostRun {
  DWORD exit_code = 0;
  std::vector<std::string> lines;
};

// Runs the host, in development mode or not, and waits (bounded) for its end.
// `while_running` gets the host's process while it runs.
HostRun run_host(const std::string& scenario, bool dev_mode, const TempDir& home, const std::string& second_home = "",
                 const std::function<void(HANDLE)>& while_running = {}) {
  HostRun run;
  TempDir out_dir;
  const std::string out_path = out_dir.file("out.txt");
  // The child can write to the file only if the handle is inheritable and CreateProcessW is also
  // told to inherit handles. The share modes let the file be opened again for reading while a
  // process still holds the write handle.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  UniqueFile out(CreateFileW(wide(out_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               CREATE_ALWAYS, 0, nullptr));
  EXPECT_TRUE(out);

  const win32::UniqueEnvironmentStrings strings(GetEnvironmentStringsW());
  const std::vector<std::wstring> entries = split_environment_block(strings.get());
  // Development mode follows the service name.
  std::wstring environment =
      build_environment_block(entries, L"HELPER_SERVICE_NAME", dev_mode ? L"OpsTestDevHelper" : L"OpsTestHelper");

  const std::string host = windows_path(CORVIA_CORE_HOST_EXE);
  // For "watch" this gives: "host" watch "testcore" "home", then "second home" if there is one.
  // The scenario is not quoted, so it has to be a single word. The string must be writable, as
  // CreateProcessW may modify its buffer.
  std::wstring command_line = L"\"" + wide(host) + L"\" " + wide(scenario) + L" \"" + wide(testcore_path()) + L"\" \"" +
                              wide(home.path()) + L"\"";
  if (!second_home.empty()) command_line += L" \"" + wide(second_home) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // Both streams share one handle and so one file position: they append to each other instead of
  // overwriting.
  startup.hStdOutput = out.get();
  startup.hStdError = out.get();
  PROCESS_INFORMATION created{};
  // The environment block is wide; without CREATE_UNICODE_ENVIRONMENT it would be read as ANSI
  // text.
  if (!CreateProcessW(wide(host).c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                      environment.data(), nullptr, &startup, &created)) {
    ADD_FAILURE() << "cannot start " << host << ": " << GetLastError();
    return run;
  }
  // The child holds its own inherited handle by now, so the test's can be closed; before
  // CreateProcessW it had to stay open.
  out.reset();
  const UniqueHandle process(created.hProcess);
  const UniqueHandle thread(created.hThread);
  // The callback runs on this thread before the bounded wait starts, so its time comes on top of
  // the bound. The handle is only lent: process still closes it.
  if (while_running) while_running(process.get());
  // A host that hangs is killed with 99, a code no test here expects, and whatever it wrote is
  // still collected.
  if (WaitForSingleObject(process.get(), 2 * kPatienceMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 99);
    ADD_FAILURE() << "the host did not end";
  }
  run.exit_code = exit_code_of(process.get());
  const std::string text = read_file(out_path).value_or("");
  std::size_t start = 0;
  // A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
  // "" and "b". Without a final newline, end is the text's size and start moves past it, which
  // ends the loop.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    run.lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return run;
}

// rfind with position 0 can match only at the start of the line. Whole lines are returned, in
// their order, so the tests can compare both count and text.
std::vector<std::string> lines_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines)
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

// Keeps the log lines about the core's exit, the helper's end and failed monitoring, without the
// five characters of "log: ". As failures to monitor are included, one would break the exact
// comparisons in the tests.
std::vector<std::string> watcher_lines(const HostRun& run) {
  std::vector<std::string> found;
  for (const auto& line : run.lines)
    if (line.rfind("log: Core process exited", 0) == 0 || line.rfind("log: Dev helper", 0) == 0 ||
        line.rfind("log: Failed to monitor", 0) == 0)
      found.push_back(line.substr(5));
  return found;
}

// The host pins the test core itself, as a helper built for it would.
class HostTest : public testing::Test {};

TEST_F(HostTest, InDevelopmentModeTheHelperEndsAfterTheCoreExits) {
  // The core's status differs, plain 0 or an access violation in hex, but the helper itself has to
  // end with 0 in both cases.
  const struct {
    std::string script;
    std::string status;
  } cases[] = {{"exit 0\n", "exit code: 0"}, {"crash\n", "exit code: 0xc0000005"}};
  for (const auto& c : cases) {
    TempDir home;
    ASSERT_TRUE(write_file(home.file("testcore.txt"), c.script));
    const HostRun run = run_host("watch", true, home);
    EXPECT_EQ(run.exit_code, 0u) << c.status;
    EXPECT_EQ(watcher_lines(run),
              (std::vector<std::string>{"Core process exited: " + c.status, "Dev helper service exiting after core exit"}));
  }
}

// The watcher ends the helper with the slot held: a start that comes at
// that moment waits, and never records a core the ending helper leaves.
TEST_F(HostTest, AStartAtTheWatchersEndDoesNotGetThrough) {
  TempDir first, second;
  ASSERT_TRUE(write_file(first.file("testcore.txt"), "exit 0\n"));
  ASSERT_TRUE(write_file(second.file("testcore.txt"), "wait\n"));
  const HostRun run = run_host("watch", true, first, second.path());
  EXPECT_EQ(run.exit_code, 0u);
  // The attempt must be seen in the output; otherwise a missing second "start: " line could just
  // mean that no start was tried.
  EXPECT_EQ(lines_starting(run.lines, "trying a start at the end"), std::vector<std::string>{"trying a start at the end"});
  EXPECT_EQ(lines_starting(run.lines, "start: "), std::vector<std::string>{"start: "}) << "only the first start returned";
  EXPECT_EQ(watcher_lines(run),
            (std::vector<std::string>{"Core process exited: exit code: 0", "Dev helper service exiting after core exit"}));
}

TEST_F(HostTest, AStartWithinTheGraceKeepsTheHelperAndItsWatcher) {
  TempDir first, second;
  ASSERT_TRUE(write_file(first.file("testcore.txt"), "exit 0\n"));
  // The exit code 5 tells the second core's exit line from the first one's, which has 0.
  ASSERT_TRUE(write_file(second.file("testcore.txt"), "sleep 3000\nexit 5\n"));
  const HostRun run = run_host("restart", true, first, second.path());
  EXPECT_EQ(run.exit_code, 0u);
  // The running watcher is reused rather than a second one started...
  EXPECT_EQ(lines_starting(run.lines, "watcher_running"),
            std::vector<std::string>{"watcher_running before second start: 1"});
  // ...and it goes on to watch the second core.
  EXPECT_EQ(watcher_lines(run),
            (std::vector<std::string>{"Core process exited: exit code: 0", "Core process exited: exit code: 5",
                                      "Dev helper service exiting after core exit"}));
}

TEST_F(HostTest, StopEndsTheWatcherQuietly) {
  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "wait\n"));
  const HostRun run = run_host("stop", true, home);
  // An end brought about by the watcher gives 0 in the tests above, so 3 sets this end apart from
  // it.
  EXPECT_EQ(run.exit_code, 3u);
  EXPECT_EQ(lines_starting(run.lines, "watcher_running"), std::vector<std::string>{"watcher_running after stop: 0"});
  EXPECT_TRUE(watcher_lines(run).empty());
}

TEST_F(HostTest, OutsideDevelopmentModeNothingWatchesTheCore) {
  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "exit 0\n"));
  const HostRun run = run_host("idle", false, home);
  EXPECT_EQ(run.exit_code, 3u);
  EXPECT_TRUE(watcher_lines(run).empty());
}

// The stop control ends the helper whatever its other threads are doing: an
// end that waits for a lock one of them held would hang the service.
TEST_F(HostTest, TheEndOfABusyHelperAlwaysComes) {
  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "wait\n"));
  // What the other threads are doing at the end varies, hence the twenty runs. A run that hangs
  // comes back with 99 and stops the test there.
  for (unsigned run = 0; run < 20; ++run) ASSERT_EQ(run_host("busy_end", false, home).exit_code, 5u) << "run " << run;
}

TEST_F(HostTest, KillingTheHelperEndsTheCoreAndItsChild) {
  TempDir home;
  // The child comes before the report, as the report has to carry its pid; the wait keeps the core
  // from ending by itself.
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "child\nreport r.txt\nwait\n"));
  // Opened while the host still runs and kept past its end: an open handle keeps referring to the
  // same process, whereas a pid may be reused once its process is gone.
  UniqueHandle core, child;
  run_host("wait", false, home, "", [&](HANDLE host) {
    const auto report = await_report(home.file("r.txt"));
    if (report) {
      core = open_process(std::stoul(report->at("pid")));
      child = open_process(std::stoul(report->at("child_pid")));
    }
    // Runs even without a report, so that the host does not use up the whole wait.
    // TerminateProcess lets the host run no cleanup of its own, so the core's end cannot depend on
    // any.
    TerminateProcess(host, 9);
  });
  // Without both handles, because no report came or a process could not be opened, the checks
  // below would have nothing to wait on.
  ASSERT_TRUE(core && child);
  EXPECT_TRUE(has_ended(core.get(), kPatienceMs)) << "the core outlived the helper";
  EXPECT_TRUE(has_ended(child.get(), kPatienceMs)) << "the core's child outlived the helper";
}

}  // namespace
}  // namespace helper
