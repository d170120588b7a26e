// core.start, core.stop and process.set_priority through the helper service's
// pipe, under Wine, against real test-core processes. Each suite is one phase
// of run-phase.sh with its own machine environment; this program runs as
// CorviaTasvel.exe beside helper.exe, so the helper admits it in every mode.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "client/helper_client.hpp"
#include "frames.hpp"
#include "protocol/records.hpp"
#include "protocol/requests.hpp"
#include "protocol/auth.hpp"
#include "installed_helper.hpp"
#include "service_setup.hpp"
#include "wine_support.hpp"

namespace {

using namespace wine_test;


std::string own_folder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string folder = helper::wide_to_utf8_lossy(std::wstring_view(path, length));
  return folder.substr(0, folder.rfind('\\'));
}

// The installed helper and the requests the cases send it.
class Helper {
 public:
  void install() {
    auto installed = service_.install(wide(own_folder() + "\\helper.exe"), CORVIA_CORE_E2E_KEY);
    ASSERT_TRUE(installed) << installed.error();
  }
  void remove() { service_.remove(); }

  // Starts the service unless it runs; gives the helper's process id.
  DWORD ensure_running() {
    auto pid = service_.ensure_running();
    EXPECT_TRUE(pid) << pid.error();
    return pid ? pid.value() : 0;
  }

  // A request stamped and signed now.
  helper::HelperRequest request(const std::string& id, const std::string& method, const std::string& body = {}) {
    auto request = service_.client().signed_request(method, body);
    request.id = id;
    service_.client().sign(request);
    return request;
  }

  // The response's text, or the client's failure in angle brackets.
  std::string call(const std::string& method, const std::string& body = {}, const std::string& id = "t") {
    auto reply = service_.client().send(request(id, method, body));
    return reply ? std::move(reply).value() : "<" + reply.error() + ">";
  }

  // A connection to the helper's pipe, checked to be served by the service.
  helper::Result<helper_client::Connection> connect(helper_client::Milliseconds patience) {
    auto connection = helper_client::Connection::open(service_.client().options().pipe_name, patience);
    if (!connection) return connection;
    if (auto served = helper_client::check_server(*connection, service_.name()); !served) return std::move(served).failure();
    return connection;
  }

  // `request` on a connection opened earlier: the response's text, or a
  // description in angle brackets of how the exchange broke.
  static std::string call_on(helper_client::Connection& connection, const helper::HelperRequest& request) {
    constexpr helper_client::Milliseconds deadline{60000};
    const helper_client::Io written = connection.write(test_support::frame(helper::encode_request(request)), deadline);
    if (written != helper_client::Io::Done) return "<write " + std::string(helper_client::io_name(written)) + ">";
    auto reply = connection.read_frame(deadline);
    if (reply.io != helper_client::Io::Done) return "<reply " + std::string(helper_client::io_name(reply.io)) + ">";
    return std::move(reply.body);
  }

  // The failure message of a response, empty for success; the response
  // itself when it is none.
  std::string outcome_of(const std::string& method, const std::string& body) {
    const std::string response = call(method, body);
    const auto decoded = helper::decode_response(response);
    if (!decoded) return response;
    if (decoded->ok) return {};
    return decoded->error ? decoded->error->message : response;
  }

  std::string start(const std::string& path, const std::string& arg, const std::optional<std::string>& home) {
    return outcome_of("core.start", helper::encode_start_params(helper::StartParams{path, arg, home}));
  }
  std::string stop() { return outcome_of("core.stop", ""); }
  std::string priority(const std::string& name, bool enable) {
    return outcome_of("process.set_priority", helper::encode_priority_params(helper::PriorityParams{name, enable}));
  }
  std::vector<std::string> logs() { return test_support::helper_log(service_.client()).value_or(std::vector<std::string>{}); }
  const helper_client::Client& client() const { return service_.client(); }

 private:
  test_support::InstalledHelper service_;
};

Helper& helper_service() {
  static Helper instance;
  return instance;
}

// The shared cursor on this suite's helper; a lost mark reads as one entry
// that no expectation holds.
class LogCursor {
 public:
  std::vector<std::string> entries_since() const {
    return cursor_.entries_since().value_or(std::vector<std::string>{"<mark lost>"});
  }

 private:
  test_support::LogCursor cursor_{helper_service().client()};
};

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
  void TearDown() override { helper_service().stop(); }

  std::string start(const TempDir& home, const std::string& script) {
    EXPECT_TRUE(write_file(home.file("testcore.txt"), script));
    return helper_service().start(core_, "7890", home.path());
  }
  // Starts a core running `script`, which writes r.txt; gives its report.
  std::optional<Report> start_reporting(const TempDir& home, const std::string& script = "report r.txt\nwait\n") {
    EXPECT_EQ(start(home, script), "");
    return await_report(home.file("r.txt"));
  }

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
  const UniqueHandle first_core = open_process(std::stoul(first->at("pid")));

  const auto second = start_reporting(second_home);
  ASSERT_TRUE(second);
  EXPECT_TRUE(has_ended(first_core.get())) << "the first core outlived the second start";
  const UniqueHandle second_core = open_process(std::stoul(second->at("pid")));
  FILETIME created, exited, kernel, user, second_created, unused;
  ASSERT_TRUE(GetProcessTimes(first_core.get(), &created, &exited, &kernel, &user));
  ASSERT_TRUE(GetProcessTimes(second_core.get(), &second_created, &unused, &kernel, &user));
  EXPECT_LE(CompareFileTime(&exited, &second_created), 0);

  EXPECT_EQ(helper_service().stop(), "");
  EXPECT_TRUE(has_ended(second_core.get())) << "core.stop answered before the recorded core had ended";
  EXPECT_EQ(exit_code_of(second_core.get()), 1u);
}

TEST_F(DevCore, ADigestMismatchLeavesTheRunningCoreAlone) {
  TempDir home, other;
  const auto running = start_reporting(home);
  ASSERT_TRUE(running);
  const UniqueHandle core = open_process(std::stoul(running->at("pid")));
  const std::string foreign = other.file("core.exe");
  // The pinned size with one byte changed: it reaches the digest check.
  std::string bytes = read_file(core_).value_or("");
  ASSERT_FALSE(bytes.empty());
  bytes.back() = static_cast<char>(bytes.back() ^ 0x5a);
  ASSERT_TRUE(write_file(foreign, bytes));

  const std::string outcome = helper_service().start(foreign, "7890", other.path());
  EXPECT_EQ(outcome.rfind("The SHA256 hash of the program requesting execution is: ", 0), 0u) << outcome;
  EXPECT_NE(outcome.find(". The helper program only allows execution of applications with the SHA256 hash: "),
            std::string::npos);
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
  const UniqueFile held(CreateFileW(wide(held_path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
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
    const LogCursor cursor;
    EXPECT_EQ(helper_service().start(c.path, c.arg, c.home), c.message);
    EXPECT_EQ(cursor.entries_since(), (std::vector<std::string>{"Received core.start request [t]", c.message}));
  }
  EXPECT_NE(helper_service().start(held_path, "7890", home.path()).find("(os error 32)"), std::string::npos);
  EXPECT_FALSE(has_ended(core.get()));
}

TEST_F(DevCore, StopEndsWhatTheCoreStartedAndStopWithoutACoreSucceeds) {
  TempDir home;
  const auto report = start_reporting(home, "child\nreport r.txt\nwait\n");
  ASSERT_TRUE(report);
  const UniqueHandle core = open_process(std::stoul(report->at("pid")));
  const UniqueHandle child = open_process(std::stoul(report->at("child_pid")));
  ASSERT_TRUE(core && child);
  EXPECT_EQ(helper_service().stop(), "");
  EXPECT_TRUE(has_ended(core.get()));
  EXPECT_TRUE(has_ended(child.get(), kPatienceMs));
  EXPECT_EQ(helper_service().stop(), "");
}

TEST_F(DevCore, TwoStartsMakeOneWatcherThatAStopEndsQuietly) {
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

// The core started through the helper and its child are changed; a copy of
// the same executable that the helper did not start keeps its priority.
TEST_F(DevCore, SetsPriorityOfTheCoreAndItsChildrenOnly) {
  TempDir home, outside_dir;
  const std::string named_core = home.file("CorviaTasvelCore.exe");
  const std::string outside_copy = outside_dir.file("CorviaTasvelCore.exe");
  ASSERT_TRUE(CopyFileW(wide(core_).c_str(), wide(named_core).c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(wide(core_).c_str(), wide(outside_copy).c_str(), FALSE));

  const UniqueHandle job = kill_on_close_job();
  ASSERT_TRUE(job) << GetLastError();
  std::wstring command_line = L"\"" + wide(outside_copy) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  SetEnvironmentVariableW(L"SAFE_PATHS", nullptr);
  ASSERT_TRUE(CreateProcessW(wide(outside_copy).c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &created));
  const UniqueHandle outsider(created.hProcess), outsider_thread(created.hThread);
  EXPECT_TRUE(AssignProcessToJobObject(job.get(), outsider.get())) << GetLastError();
  const std::string outsider_pid = std::to_string(created.dwProcessId);

  ASSERT_TRUE(write_file(home.file("testcore.txt"), "child\nreport r.txt\nwait\n"));
  ASSERT_EQ(helper_service().start(named_core, "7890", home.path()), "");
  const auto report = await_report(home.file("r.txt"));
  ASSERT_TRUE(report);
  const std::vector<std::string> pids{report->at("pid"), report->at("child_pid")};
  std::vector<UniqueHandle> started;
  for (const auto& pid : pids) started.push_back(open_process(std::stoul(pid)));
  ASSERT_TRUE(started[0] && started[1]);

  const LogCursor raised;
  EXPECT_EQ(helper_service().priority("corviatasvelcore.exe", true), "");
  for (const auto& process : started) EXPECT_EQ(GetPriorityClass(process.get()), DWORD{ABOVE_NORMAL_PRIORITY_CLASS});
  EXPECT_EQ(GetPriorityClass(outsider.get()), DWORD{NORMAL_PRIORITY_CLASS}) << "a process outside the core's job changed";
  const auto raised_lines = raised.entries_since();
  for (const auto& pid : pids)
    EXPECT_NE(std::find(raised_lines.begin(), raised_lines.end(),
                        "Set priority for corviatasvelcore.exe (PID: " + pid + ") to above normal"),
              raised_lines.end());
  for (const auto& line : raised_lines) EXPECT_EQ(line.find("PID: " + outsider_pid + ")"), std::string::npos) << line;

  const LogCursor lowered;
  EXPECT_EQ(helper_service().priority("CorviaTasvelCore.exe", false), "");
  for (const auto& process : started) EXPECT_EQ(GetPriorityClass(process.get()), DWORD{NORMAL_PRIORITY_CLASS});
  for (const auto& entry : lowered.entries_since()) EXPECT_EQ(entry.find("memory"), std::string::npos) << entry;

  const LogCursor refused;
  EXPECT_EQ(helper_service().priority(named_core, true), "Process " + named_core + " is not allowed");
  EXPECT_EQ(helper_service().priority("CorviaTasvelDevCore.exe", true), "Process CorviaTasvelDevCore.exe not found");
  EXPECT_EQ(refused.entries_since(), std::vector<std::string>{}) << "refusals add nothing to the log";

  // Without a core, a same-named process is still not the helper's.
  EXPECT_EQ(helper_service().stop(), "");
  EXPECT_EQ(helper_service().priority("CorviaTasvelCore.exe", true), "Process CorviaTasvelCore.exe not found");
  EXPECT_EQ(GetPriorityClass(outsider.get()), DWORD{NORMAL_PRIORITY_CLASS});

  TerminateJobObject(job.get(), 0);
  WaitForSingleObject(outsider.get(), kPatienceMs);
}

// The core exits, so the helper ends after it (the next case's set-up
// starts it again).
TEST_F(DevCore, LogsTheCoresStandardErrorInOrderAndEndsAfterIt) {
  const LogCursor cursor;
  TempDir home;
  const UniqueHandle helper = open_process(helper_pid_);
  ASSERT_EQ(start(home, "stderr a\\r\\nb\\n\\nc\nexit 0\n"), "");
  std::vector<std::string> lines;
  ASSERT_TRUE(eventually([&] { return (lines = cursor.entries_since()).size() >= 6; }))
      << testing::PrintToString(lines);
  // The watcher's line comes from another thread; only the core's own lines
  // have an order.
  const std::string exited = "Core process exited: exit code: 0";
  ASSERT_EQ(std::count(lines.begin(), lines.end(), exited), 1) << testing::PrintToString(lines);
  lines.erase(std::find(lines.begin(), lines.end(), exited));
  EXPECT_EQ(lines, (std::vector<std::string>{"Received core.start request [t]", "a", "b", "", "c"}));
  EXPECT_TRUE(has_ended(helper.get(), kPatienceMs));
  EXPECT_EQ(exit_code_of(helper.get()), 0u);
}

// Ends the helper (the next case's set-up starts it again).
TEST_F(DevCore, AStartWithinTheGraceKeepsTheHelperThenItsExitEndsIt) {
  TempDir first, second;
  const auto report = start_reporting(first, "report r.txt\nexit 0\n");
  ASSERT_TRUE(report);
  const UniqueHandle helper = open_process(helper_pid_);
  // The second start goes out on a connection made before the first core's
  // end is logged: the 5 seconds the watcher waits are then spent on the
  // start alone, not on connecting. The helper cuts a connection that sends
  // nothing for 10 s: after a wait of 5 s or more a new one is made instead.
  const ULONGLONG connected = GetTickCount64();
  auto ready = helper_service().connect(helper_client::Milliseconds(5000));
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_TRUE(write_file(second.file("testcore.txt"), "report r.txt\nsleep 6000\ncrash\n"));
  std::vector<std::string> logs;
  ASSERT_TRUE(eventually([&] {
    logs = helper_service().logs();
    return std::find(logs.begin(), logs.end(), "Core process exited: exit code: 0") != logs.end();
  }));
  if (GetTickCount64() - connected >= 5000) {
    ready = helper_service().connect(helper_client::Milliseconds(5000));
    ASSERT_TRUE(ready) << ready.error();
  }
  // Within the 5 seconds the watcher waits: the helper stays for this core.
  const auto request = helper_service().request(
      "grace", "core.start", helper::encode_start_params(helper::StartParams{core_, "7890", second.path()}));
  const std::string reply = Helper::call_on(*ready, request);
  ASSERT_TRUE(helper::is_ok_response(reply, "grace")) << reply;
  ASSERT_TRUE(await_report(second.file("r.txt")));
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
  EXPECT_EQ(exit_code_of(core.get()), 7u);
  EXPECT_EQ(cursor.entries_since(), std::vector<std::string>{"Received core.start request [t]"});
  EXPECT_FALSE(has_ended(open_process(helper_pid_).get()));
}

// Stops the helper by request and starts it again: it reads its folder's
// access at start only.
void restart_helper() {
  const DWORD pid = helper_service().ensure_running();
  ASSERT_NE(pid, 0u);
  const UniqueHandle helper(OpenProcess(SYNCHRONIZE, FALSE, pid));
  helper_service().call("helper.stop_service");
  ASSERT_TRUE(has_ended(helper.get(), kPatienceMs));
  ASSERT_NE(helper_service().ensure_running(), 0u);
}

constexpr char kNul[] = "path must not contain a NUL character";
constexpr char kNetwork[] = "path must not be a network or device path";
constexpr char kNotLocal[] = "path must be on a local drive";
// run-phase.sh declares this drive a network drive of the prefix.
constexpr char kNetworkDrive[] = "N:\\";

std::size_t running_test_cores() { return processes_named(L"testcore.exe").size(); }

// Gives Everyone full control of a file or folder (under Wine: the Unix mode
// o+rwx, the only "other user" Wine can show).
// The access list a folder had, put back when this goes out of scope; the
// helper restarted then, so that later cases meet it as it was.
class FolderAccess {
 public:
  explicit FolderAccess(const std::string& path) : path_(wide(path)) {
    EXPECT_EQ(GetNamedSecurityInfoW(path_.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl_,
                                    nullptr, descriptor_.put()),
              static_cast<DWORD>(ERROR_SUCCESS));
  }
  ~FolderAccess() {
    if (dacl_ == nullptr) return;
    EXPECT_EQ(SetNamedSecurityInfoW(path_.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl_,
                                    nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    restart_helper();
  }
  FolderAccess(const FolderAccess&) = delete;
  FolderAccess& operator=(const FolderAccess&) = delete;

 private:
  std::wstring path_;
  win32::UniqueLocal<> descriptor_;
  PACL dacl_ = nullptr;
};

void open_to_everyone(const std::string& path) {
  win32::UniqueLocal<> descriptor;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                   descriptor.put(), nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted);
  EXPECT_EQ(SetNamedSecurityInfoW(wide(path).data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                  nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
}

// Texts that would reach a server as the machine, cut the command line or
// add variables to the SYSTEM core's environment are refused, and no core
// starts.
TEST_F(ServiceCore, RefusesNulNetworkAndDevicePaths) {
  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "report r.txt\nwait\n"));
  ASSERT_TRUE(CopyFileW(wide(core_).c_str(), wide(std::string(kNetworkDrive) + "testcore.exe").c_str(), FALSE))
      << "the network drive of the prefix is missing: " << GetLastError();
  ASSERT_EQ(GetDriveTypeW(L"N:\\"), static_cast<UINT>(DRIVE_REMOTE));
  const std::string nul(1, '\0');
  // The same folder by its local name: only the opened handle shows that it
  // lies on the network drive.
  const std::string bin = own_folder();
  const std::string share_by_local_name = bin.substr(0, bin.rfind('\\')) + "\\network-drive";
  struct Case {
    std::string path;
    std::string arg;
    std::string home;
    std::string message;
  };
  const Case cases[] = {
      {core_ + nul + ".txt", "7890", home.path(), kNul},
      {core_, "7890", home.path() + nul + "SystemRoot=C:\\fake", kNul},
      {"\\\\127.0.0.1\\share\\testcore.exe", "7890", home.path(), kNetwork},
      {"//127.0.0.1/share/testcore.exe", "7890", home.path(), kNetwork},
      {"\\\\?\\UNC\\127.0.0.1\\share\\testcore.exe", "7890", home.path(), kNetwork},
      {"\\\\.\\pipe\\CorviaTasvel.Helper", "7890", home.path(), kNetwork},
      {"\\\\?\\GLOBALROOT\\Device\\Mup\\127.0.0.1\\share\\testcore.exe", "7890", home.path(), kNetwork},
      {core_, "\\\\127.0.0.1\\share\\core.sock", home.path(), kNetwork},
      {core_, "7890", "\\\\127.0.0.1\\share", kNetwork},
      {std::string(kNetworkDrive) + "testcore.exe", "7890", home.path(), kNotLocal},
      {core_, std::string(kNetworkDrive) + "core.sock", home.path(), kNotLocal},
      {core_, "7890", kNetworkDrive, kNotLocal},
      {share_by_local_name + "\\testcore.exe", "7890", home.path(), kNotLocal},
      {core_, "7890", share_by_local_name, kNotLocal},
  };
  const LogCursor cursor;
  std::vector<std::string> expected_log;
  for (const auto& c : cases) {
    EXPECT_EQ(helper_service().start(c.path, c.arg, c.home), c.message) << c.path << " " << c.arg << " " << c.home;
    expected_log.push_back("Received core.start request [t]");
    expected_log.push_back(c.message);
  }
  EXPECT_EQ(cursor.entries_since(), expected_log);
  EXPECT_EQ(running_test_cores(), 0u);
  EXPECT_FALSE(read_file(home.file("r.txt"))) << "a core started";
}

// The genuine core copied into a folder that others can write would load
// their DLLs as SYSTEM: refused while the file or its folder is open to
// others, started once both are not. (Wine shows "others" only as Everyone,
// through the files' Unix mode.)
TEST_F(ServiceCore, RefusesACopiedCoreThatOthersCanChange) {
  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "report r.txt\nwait\n"));
  const std::string refusal = "The core or its folder can be changed by S-1-1-0, not only by SYSTEM, "
                              "Administrators and TrustedInstaller: ";

  TempDir writable_folder;
  const std::string in_writable_folder = writable_folder.file("testcore.exe");
  ASSERT_TRUE(CopyFileW(wide(core_).c_str(), wide(in_writable_folder).c_str(), FALSE));
  ASSERT_TRUE(write_file(writable_folder.file("version.dll"), "planted"));
  open_to_everyone(writable_folder.path());
  const std::string outcome = helper_service().start(in_writable_folder, "7890", home.path());
  EXPECT_EQ(outcome.rfind(refusal, 0), 0u) << outcome;
  EXPECT_NE(outcome.find("wine-test-"), std::string::npos) << outcome;

  TempDir safe_folder;
  const std::string writable_file = safe_folder.file("testcore.exe");
  ASSERT_TRUE(CopyFileW(wide(core_).c_str(), wide(writable_file).c_str(), FALSE));
  open_to_everyone(writable_file);
  const std::string file_outcome = helper_service().start(writable_file, "7890", home.path());
  EXPECT_EQ(file_outcome.rfind(refusal, 0), 0u) << file_outcome;
  EXPECT_EQ(running_test_cores(), 0u);
  EXPECT_FALSE(read_file(home.file("r.txt"))) << "a core started";

  // The same bytes in a folder only its owner can change are started.
  TempDir sound_folder;
  ASSERT_TRUE(CopyFileW(wide(core_).c_str(), wide(sound_folder.file("testcore.exe")).c_str(), FALSE));
  EXPECT_EQ(helper_service().start(sound_folder.file("testcore.exe"), "7890", home.path()), "");
  EXPECT_TRUE(await_report(home.file("r.txt")));
  EXPECT_EQ(helper_service().stop(), "");
}

// Anyone who can read the core can lock it exclusively; a start then fails
// at once instead of holding a thread of the helper for as long as they like.
TEST_F(ServiceCore, ACoreLockedByAnotherProcessFailsAtOnce) {
  TempDir folder;
  const std::string core = folder.file("testcore.exe");
  ASSERT_TRUE(CopyFileW(wide(core_).c_str(), wide(core).c_str(), FALSE));
  const UniqueFile holder(
      CreateFileW(wide(core).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder);
  OVERLAPPED at_start{};
  ASSERT_TRUE(LockFileEx(holder.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at_start));
  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "wait\n"));
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> starts;
  const ULONGLONG began = GetTickCount64();
  for (auto& outcome : outcomes)
    starts.emplace_back([&outcome, &core, &home] { outcome = helper_service().start(core, "7890", home.path()); });
  for (auto& start : starts) start.join();
  EXPECT_LT(GetTickCount64() - began, 20000u) << "the starts waited for the lock";
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.rfind("Failed to lock file: ", 0), 0u) << outcome;
  EXPECT_NE(outcomes[0].find("(os error "), std::string::npos) << outcomes[0];
  // The service still serves, and the same file starts once it is free.
  UnlockFileEx(holder.get(), 0, MAXDWORD, MAXDWORD, &at_start);
  EXPECT_EQ(helper_service().start(core, "7890", home.path()), "");
  EXPECT_EQ(helper_service().stop(), "");
}

// Clients that connect and then say nothing: 64 may read at once and are
// cut off after the deadline; the rest, and anyone else while the cap is
// full, are closed at once rather than queued behind them. A client that
// tries again is served once the silent ones are gone.
TEST_F(ServiceCore, SilentClientsAreCutOffAndTheCapRefusesTheRestAtOnce) {
  const LogCursor cursor;
  // Silent clients skip the server-process check: they send nothing, and the
  // check's round trips to the service manager would only slow the flood.
  std::vector<helper_client::Connection> silent;
  for (int i = 0; i < 80; ++i) {
    auto pipe = helper_client::Connection::open(helper_client::default_pipe_name(), helper_client::Milliseconds(200));
    if (pipe) silent.push_back(std::move(pipe).value());
  }
  EXPECT_GE(silent.size(), 70u) << "clients beyond the cap must be taken and closed, not left waiting";
  const ULONGLONG began = GetTickCount64();
  unsigned closed_at_once = 0;
  bool answered = false;
  // The helper cuts the silent ones after its 10 s connection deadline;
  // this waits 40 s for that, and a read below 15 s more for each end.
  while (!answered && GetTickCount64() - began < 40000) {
    auto pipe = helper_service().connect(helper_client::Milliseconds(5000));
    ASSERT_TRUE(pipe) << pipe.error();
    // Signed once connected: the retries may outlast the window.
    const std::string reply = Helper::call_on(*pipe, helper_service().request("late", "helper.ping"));
    answered = reply.rfind("<", 0) != 0;
    if (answered) {
      EXPECT_TRUE(helper::is_ok_response(reply, "late")) << reply;
    } else {
      ++closed_at_once;
      Sleep(200);
    }
  }
  EXPECT_TRUE(answered) << "never served once the silent clients were cut off";
  EXPECT_GT(closed_at_once, 0u) << "a client was served while 64 silent ones were reading";
  // Every silent connection is closed by the helper: a read sees the end.
  for (auto& connection : silent)
    EXPECT_EQ(connection.read_end(helper_client::Milliseconds(15000)), helper_client::Io::Closed);
  const auto entries = cursor.entries_since();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "IPC connection error: no complete request within 10 seconds"),
            64)
      << testing::PrintToString(entries);
  EXPECT_EQ(std::count(entries.begin(), entries.end(),
                       "Refused pipe clients: 64 connections are still reading their request"),
            1)
      << testing::PrintToString(entries);
}

// A request id of nearly a mebibyte is quoted into the log cut short, and
// the log still comes back in one frame.
TEST_F(ServiceCore, AHugeIdIsCutInTheLogAndTheLogStillComesBack) {
  const std::string id(1000000, 'i');
  const std::string response = helper_service().call("core.start", "", id);
  EXPECT_NE(response.find("INVALID_BODY"), std::string::npos) << response.substr(0, 200);
  const auto entries = helper_service().logs();
  ASSERT_FALSE(entries.empty()) << "helper.logs was not answered";
  const auto cut = std::find_if(entries.begin(), entries.end(), [](const std::string& entry) {
    return entry.rfind("Received core.start request [iiii", 0) == 0;
  });
  ASSERT_NE(cut, entries.end());
  EXPECT_LE(cut->size(), 10000u);
  EXPECT_EQ(cut->substr(cut->size() - 12), " [truncated]");
}

// Admission trusts CorviaTasvel.exe from the helper's folder; a folder that
// others can write is said so when the service starts. (run-phase.sh gives
// the folder its usual mode again before every phase.)
TEST_F(ServiceCore, AHelperInAFolderOthersCanChangeWarnsAtStart) {
  const std::string warning = "Warning: client admission protects nothing here. The helper or its folder can be "
                              "changed by S-1-1-0, not only by SYSTEM, Administrators and TrustedInstaller: ";
  const auto warned = [&] {
    const auto entries = helper_service().logs();
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& entry) { return entry.rfind(warning, 0) == 0; });
  };
  EXPECT_FALSE(warned());
  const FolderAccess restored(own_folder());
  open_to_everyone(own_folder());
  restart_helper();
  EXPECT_TRUE(warned());
}

// Ends the helper (the next case's set-up starts it again).
TEST_F(ServiceCore, KillingTheHelperEndsTheCoreAndItsChild) {
  TempDir home;
  const auto report = start_reporting(home, "child\nreport r.txt\nwait\n");
  ASSERT_TRUE(report);
  const UniqueHandle core = open_process(std::stoul(report->at("pid")));
  const UniqueHandle child = open_process(std::stoul(report->at("child_pid")));
  const UniqueHandle helper(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, helper_pid_));
  ASSERT_TRUE(core && child && helper);
  ASSERT_TRUE(TerminateProcess(helper.get(), 9));
  EXPECT_TRUE(has_ended(core.get(), kPatienceMs)) << "the core outlived the helper";
  EXPECT_TRUE(has_ended(child.get(), kPatienceMs)) << "the core's child outlived the helper";
}

}  // namespace
