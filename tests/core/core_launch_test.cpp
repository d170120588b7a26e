// start_core and stop_core against real test-core processes under Wine,
// outside development mode (the watcher would end this test program).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <aclapi.h>
#include <tlhelp32.h>
#include <winioctl.h>
#include <sddl.h>
#include <userenv.h>

#include "core/checks.hpp"
#include "core/client_files.hpp"
#include "core/client_identity.hpp"
#include "common/environment.hpp"
#include "core/exit_status.hpp"
#include "core/launch.hpp"
#include "core/ownership.hpp"
#include "core/supervisor.hpp"
#include "outcome.hpp"
#include "wine_support.hpp"

namespace helper {
namespace {

using namespace wine_test;
using test_support::message_of;

std::optional<std::string> hash_file(const std::string& path) {
  const UniqueFile file(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return std::nullopt;
  auto digest = file_sha256_hex(file.get());
  if (!digest) return std::nullopt;
  return digest.value();
}

// A copy of the test core with its last byte changed: the pinned size, but
// not the digest the helper accepts.
bool write_foreign_core(const std::string& from, const std::string& to) {
  auto bytes = read_file(from);
  if (!bytes || bytes->empty()) return false;
  bytes->back() = static_cast<char>(bytes->back() ^ 0x5a);
  return write_file(to, *bytes);
}

// A copy of the test core with bytes appended: neither its size nor its
// digest is the pinned one.
bool write_grown_core(const std::string& from, const std::string& to) {
  auto bytes = read_file(from);
  return bytes && write_file(to, *bytes + std::string("not the pinned core"));
}

std::uint64_t size_of(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Where the system says a file or folder is, "C:\..." rather than
// "\\?\C:\...": what the helper verified, and so what the core receives.
std::string resolved(const std::string& path) {
  const UniqueFile handle(CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  wchar_t buffer[1024];
  const DWORD length = handle ? GetFinalPathNameByHandleW(handle.get(), buffer, 1024, 0) : 0;
  std::string text = helper::wide_to_utf8_lossy(std::wstring_view(buffer, length < 1024 ? length : 0));
  if (text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);
  return text;
}

// The same path written the way a client may: slashes, and a "." in it.
std::string written_loosely(const std::string& path) {
  std::string loose = path;
  const std::size_t last = loose.rfind('\\');
  loose.insert(last, "\\.");
  for (char& c : loose)
    if (c == '\\') c = '/';
  return loose;
}

// Gives the folder an access list of its own; nothing inherited.
void set_access_list(const std::string& path, const wchar_t* sddl) {
  win32::UniqueLocal<> descriptor;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(), nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted);
  ASSERT_EQ(SetNamedSecurityInfoW(wide(path).data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
}

class CoreTest : public testing::Test {
 protected:
  void SetUp() override {
    core_ = testcore_path();
    const auto digest = hash_file(core_);
    ASSERT_TRUE(digest) << "cannot read " << core_;
    // Pinned to the test core, outside development mode (the watcher would
    // end this test program).
    supervisor_ = std::make_shared<CoreSupervisor>(CoreSettings{*digest, size_of(core_), false}, log_);
    auto me = identify_this_process();
    ASSERT_TRUE(me) << me.error();
    me_ = std::move(me).value();
  }
  void TearDown() override {
    if (supervisor_ && me_) {
      EXPECT_TRUE(supervisor_->stop(*me_));
    }
  }

  std::string start_core(const StartParams& params) { return message_of(supervisor_->start(params, *me_)); }
  PinnedCore pinned() const { return PinnedCore{pinned_digest(), size_of(core_)}; }
  std::string stop_core() { return message_of(supervisor_->stop(*me_)); }
  std::string stop_core_as(const ClientIdentity& client) { return message_of(supervisor_->stop(client)); }
  // Another user of this session, as far as the ownership rule can tell.
  // Wine runs every process as one user, so it carries this process's own
  // token, with which the folders it names can be opened.
  ClientIdentity another_user() const {
    ClientIdentity stranger;
    stranger.principal = ClientPrincipal{"S-1-5-21-1-2-3-4242", me_->principal.session_id, false};
    DuplicateHandle(GetCurrentProcess(), me_->token.get(), GetCurrentProcess(), stranger.token.put(), 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return stranger;
  }
  const std::string& pinned_digest() const { return supervisor_->pinned_digest(); }

  std::string start(const TempDir& home, const std::string& script, const std::string& arg = "7890") {
    EXPECT_TRUE(write_file(home.file("testcore.txt"), script));
    return start_core(StartParams{core_, arg, home.path()});
  }

  // Starts a core that reports and waits; gives its process.
  UniqueHandle start_waiting_core(const TempDir& home) {
    EXPECT_EQ(start(home, "report r.txt\nwait\n"), "");
    const auto report = await_report(home.file("r.txt"));
    if (!report) return {};
    return open_process(std::stoul(report->at("pid")));
  }

  std::string core_;
  std::shared_ptr<ServiceLog> log_ = std::make_shared<ServiceLog>();
  std::shared_ptr<CoreSupervisor> supervisor_;
  // Every request in these tests comes from this process's own user.
  ClientRef me_;
};

// This process's threads.
std::vector<DWORD> own_threads() {
  std::vector<DWORD> ids;
  const UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.push_back(entry.th32ThreadID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The opens of one start, made as the client one after the other, share one
// thread, and it ends soon after the last of them: an idle helper holds none.
TEST(OpenAsClient, OpensInARowShareOneThreadThatEndsAfterThem) {
  auto me = identify_this_process();
  ASSERT_TRUE(me) << me.error();
  TempDir folder;
  const auto open = [&] {
    auto opened = open_as_client(wide(folder.path()), me.value()->token.get(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_TRUE(opened) << opened.error();
  };
  // An opener left by earlier cases ends half a second after its last open.
  Sleep(1500);
  const std::vector<DWORD> before = own_threads();
  open();
  const std::vector<DWORD> after_first = own_threads();
  std::vector<DWORD> opener;
  std::set_difference(after_first.begin(), after_first.end(), before.begin(), before.end(), std::back_inserter(opener));
  ASSERT_EQ(opener.size(), 1u);
  for (int i = 0; i < 4; ++i) open();
  const std::vector<DWORD> after_all = own_threads();
  EXPECT_TRUE(std::includes(after_first.begin(), after_first.end(), after_all.begin(), after_all.end()))
      << "an open in a row made a thread of its own";
  EXPECT_TRUE(eventually([&] {
    const std::vector<DWORD> now = own_threads();
    return !std::binary_search(now.begin(), now.end(), opener.front());
  })) << "the opener outlived its last open";
}

TEST_F(CoreTest, StartsTheCoreWithItsArgumentEnvironmentAndParent) {
  TempDir home, run;
  const std::string socket_folder = run.file("run dir");
  ASSERT_TRUE(CreateDirectoryW(wide(socket_folder).c_str(), nullptr));
  ASSERT_EQ(start(home, "report r.txt\nwait\n", socket_folder + "\\core.sock"), "");
  auto report = await_report(home.file("r.txt"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("command_line"),
            "\"" + resolved(core_) + "\" \"" + resolved(socket_folder) + "\\core.sock\"");
  EXPECT_EQ(report->at("safe_paths"), resolved(home.path()));
  EXPECT_EQ(report->at("parent_pid"), std::to_string(GetCurrentProcessId()));
}

TEST_F(CoreTest, ReplacingACoreEndsTheFirstBeforeTheSecondExists) {
  TempDir first_home, second_home;
  const UniqueHandle first = start_waiting_core(first_home);
  ASSERT_TRUE(first);

  ASSERT_EQ(start(second_home, "report r.txt\nwait\n"), "");
  EXPECT_TRUE(has_ended(first.get())) << "start_core returned while the first core still ran";
  EXPECT_EQ(exit_code_of(first.get()), 1u);
  const auto report = await_report(second_home.file("r.txt"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("command_line"), "\"" + resolved(core_) + "\" 7890");
  const UniqueHandle second = open_process(std::stoul(report->at("pid")));
  ASSERT_TRUE(second);

  FILETIME created, exited, kernel, user, second_created, unused;
  ASSERT_TRUE(GetProcessTimes(first.get(), &created, &exited, &kernel, &user));
  ASSERT_TRUE(GetProcessTimes(second.get(), &second_created, &unused, &kernel, &user));
  EXPECT_LE(CompareFileTime(&exited, &second_created), 0) << "the second core existed before the first had ended";

  // The second is the one recorded: stopping ends it.
  EXPECT_EQ(stop_core(), "");
  EXPECT_TRUE(has_ended(second.get()));
}

TEST_F(CoreTest, CopiesStandardErrorIntoTheLogLineByLine) {
  const LogMark mark(*log_);
  TempDir home;
  ASSERT_EQ(start(home, "stderr a\\r\\nb\\n\\nc\nexit 0\n"), "");
  ASSERT_TRUE(eventually([&] { return mark.entries_since().size() >= 4; }));
  EXPECT_EQ(mark.entries_since(), (std::vector<std::string>{"a", "b", "", "c"}));
}

// A line that is not UTF-8 is logged with U+FFFD in place of its bad bytes,
// and every line after it still reaches the log.
TEST_F(CoreTest, KeepsReadingPastLinesThatAreNotUtf8) {
  const LogMark mark(*log_);
  TempDir home;
  ASSERT_EQ(start(home, "stderr ok\\n\\xff\\nlater\\n\\xc3(\\nlast\\n\nexit 0\n"), "");
  const std::string bad = "\xEF\xBF\xBD";
  const std::vector<std::string> expected = {"ok", bad, "later", bad + "(", "last"};
  EXPECT_TRUE(eventually([&] { return mark.entries_since().size() >= expected.size(); }));
  EXPECT_EQ(mark.entries_since(), expected);
}

TEST_F(CoreTest, ADigestMismatchLeavesTheRunningCoreAlone) {
  TempDir home, other;
  const UniqueHandle running = start_waiting_core(home);
  ASSERT_TRUE(running);
  const std::string foreign = other.file("core.exe");
  ASSERT_TRUE(write_foreign_core(core_, foreign));
  const auto foreign_digest = hash_file(foreign);
  ASSERT_TRUE(foreign_digest);

  const LogMark mark(*log_);
  const std::string outcome = start_core(StartParams{foreign, "7890", other.path()});
  EXPECT_EQ(outcome, digest_mismatch_message(*foreign_digest, pinned_digest()));
  EXPECT_EQ(mark.entries_since(), std::vector<std::string>{outcome});
  EXPECT_FALSE(has_ended(running.get()));
}

TEST_F(CoreTest, RequestChecksFailBeforeAnyFileIsOpened) {
  TempDir home;
  const UniqueHandle running = start_waiting_core(home);
  ASSERT_TRUE(running);
  // Held without any sharing: had a check run after opening it, the outcome
  // would be an open failure instead of the check's message.
  const std::string core = home.file("held.exe");
  ASSERT_TRUE(CopyFileW(wide(core_).c_str(), wide(core).c_str(), FALSE));
  const UniqueFile held(CreateFileW(wide(core).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);

  const struct {
    StartParams params;
    std::string message;
  } cases[] = {
      {{"held.exe", "7890", home.path()}, "path must be absolute"},
      {{home.path() + "\\..\\held.exe", "7890", home.path()}, "path must not contain '..'"},
      {{core, "-p", home.path()}, "core arg must not be a flag"},
      {{core, "C:\\run\\a|b.sock", home.path()}, "core arg contains forbidden characters"},
      {{core, "C:\\run\\core.txt", home.path()}, "core arg path must be a socket path"},
      {{core, "7890", std::nullopt}, "home_dir is required"},
      {{core, "7890", "C:\\a\\..\\b"}, "path must not contain '..'"},
      {{core, "7890", home.file("testcore.txt")}, "home_dir is not an existing directory"},
      {{core, "7890", home.file("missing")}, "home_dir is not an existing directory"},
  };
  for (const auto& c : cases) {
    const LogMark mark(*log_);
    EXPECT_EQ(start_core(c.params), c.message) << c.params.path << " " << c.params.arg;
    EXPECT_EQ(mark.entries_since(), std::vector<std::string>{c.message});
  }
  // The control: a valid request does reach the held file.
  const std::string blocked = start_core(StartParams{core, "7890", home.path()});
  EXPECT_EQ(blocked.rfind("Failed to open file: ", 0), 0u) << blocked;
  EXPECT_NE(blocked.find("(os error 32)"), std::string::npos) << blocked;

  EXPECT_FALSE(has_ended(running.get()));
}

TEST_F(CoreTest, OpenFailuresUseTheOsErrorForm) {
  TempDir home;
  const std::string outcome = start_core(StartParams{home.file("missing.exe"), "7890", home.path()});
  EXPECT_EQ(outcome.rfind("Failed to open file: ", 0), 0u) << outcome;
  EXPECT_EQ(outcome.substr(outcome.size() - 13), " (os error 2)") << outcome;
}

// Whether `process` holds our `event` at the same value, as an inherited
// handle would: told by the object, set through the copy taken from there.
bool holds_our_event(HANDLE process, HANDLE event) {
  ResetEvent(event);
  HANDLE copy = nullptr;
  if (!DuplicateHandle(process, event, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return false;
  const UniqueHandle owned(copy);
  return SetEvent(copy) && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// The helper's inheritable handles (another start's pipe, say) stay with it.
TEST_F(CoreTest, TheCoreInheritsNoHandleOfTheHelperButItsOwn) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const UniqueHandle event(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);

  // The control: a process that inherits every inheritable handle holds it.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  std::wstring command_line = L"\"" + wide(core_) + L"\"";
  ASSERT_TRUE(CreateProcessW(wide(core_).c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &created));
  const UniqueHandle plain(created.hProcess);
  const UniqueHandle plain_thread(created.hThread);
  const bool seen_in_control = holds_our_event(plain.get(), event.get());
  TerminateProcess(plain.get(), 0);
  ASSERT_TRUE(seen_in_control) << "the probe does not see an inherited handle here";

  TempDir home;
  ASSERT_EQ(start(home, "report r.txt\nwait\n"), "");
  const auto report = await_report(home.file("r.txt"));
  ASSERT_TRUE(report);
  const UniqueHandle core(OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE, FALSE, std::stoul(report->at("pid"))));
  ASSERT_TRUE(core);
  EXPECT_FALSE(holds_our_event(core.get(), event.get()));
}

// A handle list the system does not take fails the creation's attributes
// with a message of its own; here the list has no room left for it.
TEST(CreationAttributes, AHandleListThatCannotBeAppliedIsAFailure) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  const auto raw = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  ASSERT_TRUE(InitializeProcThreadAttributeList(raw, 1, 0, &size));
  const win32::UniqueAttributeList list(raw);
  DWORD64 policy = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON;
  ASSERT_TRUE(UpdateProcThreadAttribute(raw, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, &policy, sizeof policy,
                                        nullptr, nullptr));
  HANDLE handles[] = {GetCurrentProcess()};
  const auto applied = apply_handle_list(raw, handles);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().rfind(std::string(HANDLE_LIST_REFUSED) + ": ", 0), 0u) << applied.error();
  EXPECT_NE(applied.error().find("(os error "), std::string::npos) << applied.error();
  EXPECT_NE(applied.failure().os_code(), 0u);
}

// What passes the checks comes out as UTF-16 final paths, names beyond
// ASCII included; a port stays as written.
TEST_F(CoreTest, ACheckedStartCarriesTheWidenedFinalPaths) {
  TempDir base;
  const std::string home = base.file("heim \xC3\xBC\xE6\xBC\xA2");
  const std::string run = base.file("run \xC3\xA9");
  ASSERT_TRUE(CreateDirectoryW(wide(home).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(wide(run).c_str(), nullptr));

  auto socket = check_start_request(StartParams{core_, written_loosely(run + "\\core.sock"), written_loosely(home)},
                                    me_->token.get());
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(socket->core_path, wide(core_));
  EXPECT_EQ(socket->arg, wide(resolved(run) + "\\core.sock"));
  EXPECT_EQ(socket->home.final_path, wide(resolved(home)));
  ASSERT_TRUE(socket->socket_folder);
  EXPECT_EQ(socket->socket_folder->final_path, wide(resolved(run)));

  auto port = check_start_request(StartParams{core_, "+080", home}, me_->token.get());
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(port->arg, L"+080");
  EXPECT_FALSE(port->socket_folder);
}

// A file that is the pinned one but no program passes every check and fails
// at the creation, which the message names with the system's reason.
TEST_F(CoreTest, AFailedCreationSaysWhatFailed) {
  TempDir dir;
  const std::string not_a_program = dir.file("core.exe");
  ASSERT_TRUE(write_file(not_a_program, "not a program"));
  const auto digest = hash_file(not_a_program);
  ASSERT_TRUE(digest);
  const auto supervisor =
      std::make_shared<CoreSupervisor>(CoreSettings{*digest, size_of(not_a_program), false}, log_);
  const LogMark mark(*log_);
  const std::string outcome = message_of(supervisor->start(StartParams{not_a_program, "7890", dir.path()}, *me_));
  EXPECT_EQ(outcome.rfind(std::string(CORE_CREATION_FAILED) + ": ", 0), 0u) << outcome;
  EXPECT_NE(outcome.find(" (os error "), std::string::npos) << outcome;
  EXPECT_EQ(mark.entries_since(), std::vector<std::string>{outcome});
}

TEST_F(CoreTest, StoppingTheCoreEndsWhatItStarted) {
  TempDir home;
  ASSERT_EQ(start(home, "child\nreport r.txt\nwait\n"), "");
  const auto report = await_report(home.file("r.txt"));
  ASSERT_TRUE(report);
  ASSERT_NE(report->at("child_pid"), "0");
  const UniqueHandle core = open_process(std::stoul(report->at("pid")));
  const UniqueHandle child = open_process(std::stoul(report->at("child_pid")));
  ASSERT_TRUE(core && child);

  EXPECT_EQ(stop_core(), "");
  EXPECT_TRUE(has_ended(core.get())) << "stop_core returned before the core had ended";
  EXPECT_EQ(exit_code_of(core.get()), 1u);
  EXPECT_TRUE(has_ended(child.get(), kPatienceMs)) << "the core's child outlived the core's job";
}

// A stop begun on a connection's thread finishes there when it can; what it
// cannot finish there it hands on with the slot still held, so nothing sees
// the slot between the core's termination and its end.
TEST_F(CoreTest, AStopBegunOnAConnectionsThreadEndsTheCoreThereOrHandsTheSlotOn) {
  const auto begin_stop = [&](std::chrono::milliseconds at_once) { return supervisor_->begin_stop(me_, at_once); };
  BegunWork nothing_to_stop = begin_stop(STOP_AT_ONCE_WAIT);
  ASSERT_TRUE(nothing_to_stop.outcome);
  EXPECT_TRUE(*nothing_to_stop.outcome);

  TempDir home;
  UniqueHandle core = start_waiting_core(home);
  ASSERT_TRUE(core);
  // Patience enough for a loaded machine: the point is where it ends.
  BegunWork at_once = begin_stop(std::chrono::seconds(10));
  ASSERT_TRUE(at_once.outcome);
  EXPECT_TRUE(*at_once.outcome);
  EXPECT_FALSE(at_once.rest);
  EXPECT_TRUE(has_ended(core.get()));
  EXPECT_EQ(exit_code_of(core.get()), 1u);

  core = start_waiting_core(home);
  ASSERT_TRUE(core);
  BegunWork handed = begin_stop(std::chrono::milliseconds(0));
  ASSERT_FALSE(handed.outcome);
  ASSERT_TRUE(handed.rest);
  auto authorized = std::async(std::launch::async, [&] { return supervisor_->authorize(CoreAction::stop, *me_); });
  EXPECT_EQ(authorized.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the slot was free before the terminated core had ended";
  // On another thread than the one that took the slot, as on the stops lane.
  Result<void> rest = Failure{"not run"};
  std::thread([&] { rest = handed.rest(); }).join();
  EXPECT_TRUE(rest) << rest.error();
  EXPECT_TRUE(has_ended(core.get()));
  EXPECT_EQ(exit_code_of(core.get()), 1u);
  EXPECT_TRUE(authorized.get());

  // Dropped unrun (its deadline passed in the queue): the record and the
  // slot are released all the same.
  core = start_waiting_core(home);
  ASSERT_TRUE(core);
  { BegunWork dropped = begin_stop(std::chrono::milliseconds(0)); }
  EXPECT_TRUE(has_ended(core.get(), kPatienceMs)) << "the core outlived its dropped record";
  EXPECT_TRUE(supervisor_->authorize(CoreAction::stop, *me_));
}

TEST_F(CoreTest, StopSucceedsWithoutACoreAndAfterTheCoreExited) {
  EXPECT_EQ(stop_core(), "");

  const LogMark mark(*log_);
  TempDir home;
  ASSERT_EQ(start(home, "report r.txt\nexit 7\n"), "");
  const auto report = await_report(home.file("r.txt"));
  ASSERT_TRUE(report);
  const UniqueHandle core = open_process(std::stoul(report->at("pid")));
  ASSERT_TRUE(has_ended(core.get(), kPatienceMs));

  EXPECT_EQ(stop_core(), "");
  EXPECT_EQ(exit_code_of(core.get()), 7u);
  EXPECT_EQ(stop_core(), "");
  // Outside development mode nothing notices a core that exits by itself.
  EXPECT_TRUE(mark.entries_since().empty());
}

// The core is its starter's: another user's requests leave it running and
// its output unread, while an administrator may stop it. Under Wine every
// process is one user, so the others are principals made up here; the
// owner's session is the real one, asked of the system.
TEST_F(CoreTest, AnotherUsersRequestsLeaveTheCoreRunning) {
  TempDir home, second_home;
  ASSERT_EQ(start(home, "stderr the owner's line\\n\nreport r.txt\nwait\n"), "");
  const auto report = await_report(home.file("r.txt"));
  ASSERT_TRUE(report);
  const UniqueHandle core = open_process(std::stoul(report->at("pid")));
  ASSERT_TRUE(core);
  ASSERT_TRUE(eventually([&] {
    const auto entries = log_->snapshot();
    return std::find(entries.begin(), entries.end(), "the owner's line") != entries.end();
  }));

  const ClientIdentity stranger = another_user();
  EXPECT_EQ(stop_core_as(stranger), "The core belongs to another user: it may not be stopped");
  // Only the owner's session can tell here, and asking it may take long: a
  // stop begun on a connection's thread leaves the answer to the lane.
  BegunWork begun = supervisor_->begin_stop(std::make_shared<ClientIdentity>(another_user()));
  ASSERT_FALSE(begun.outcome);
  ASSERT_TRUE(begun.rest);
  EXPECT_EQ(message_of(begun.rest()), "The core belongs to another user: it may not be stopped");
  EXPECT_EQ(message_of(supervisor_->start(StartParams{core_, "7890", second_home.path()}, stranger)),
            "The core belongs to another user: it may not be replaced");
  EXPECT_EQ(message_of(supervisor_->authorize(CoreAction::reprioritise, stranger)),
            "The core belongs to another user: its priority may not be changed");
  EXPECT_EQ(message_of(supervisor_->authorize(CoreAction::stop_service, stranger)),
            "The core belongs to another user: the helper may not be stopped while it runs");
  EXPECT_FALSE(has_ended(core.get()));
  const auto readable = [&](const ClientPrincipal& reader) {
    const auto entries = readable_log(*log_, reader, owner_session_alive);
    return std::find(entries.begin(), entries.end(), "the owner's line") != entries.end();
  };
  EXPECT_FALSE(readable(stranger.principal));
  EXPECT_TRUE(readable(me_->principal));
  EXPECT_TRUE(supervisor_->authorize(CoreAction::stop, *me_));

  ClientIdentity administrator;
  administrator.principal = ClientPrincipal{"S-1-5-21-1-2-3-500", me_->principal.session_id, true};
  EXPECT_TRUE(readable(administrator.principal));
  EXPECT_EQ(stop_core_as(administrator), "");
  EXPECT_TRUE(has_ended(core.get()));
}

// A core that has ended holds nothing: anyone may start the next one.
TEST_F(CoreTest, AnEndedCoreOfAnotherUserMayBeReplaced) {
  TempDir home, second_home;
  ASSERT_EQ(start(home, "report r.txt\nexit 0\n"), "");
  const auto report = await_report(home.file("r.txt"));
  ASSERT_TRUE(report);
  const UniqueHandle core = open_process(std::stoul(report->at("pid")));
  ASSERT_TRUE(has_ended(core.get(), kPatienceMs));
  const ClientIdentity stranger = another_user();
  EXPECT_TRUE(write_file(second_home.file("testcore.txt"), "wait\n"));
  EXPECT_EQ(message_of(supervisor_->start(StartParams{core_, "7890", second_home.path()}, stranger)), "");
  EXPECT_EQ(stop_core_as(stranger), "");
}

TEST_F(CoreTest, CrashExitStatusIsTheExceptionCode) {
  TempDir home;
  ASSERT_EQ(start(home, "report r.txt\ncrash\n"), "");
  const auto report = await_report(home.file("r.txt"));
  ASSERT_TRUE(report);
  const UniqueHandle core = open_process(std::stoul(report->at("pid")));
  ASSERT_TRUE(has_ended(core.get(), kPatienceMs));
  EXPECT_EQ(exit_status_text(exit_code_of(core.get())), "exit code: 0xc0000005");
}

// A file that cannot be the pinned core is refused before a byte of it is
// read: the message names its size or its sparseness, never its digest. A
// terabyte read for hashing would hold the start for many minutes.
TEST_F(CoreTest, AFileOfAnotherSizeOrASparseOneIsRefusedUnread) {
  TempDir dir;
  const std::string grown = dir.file("grown.exe");
  ASSERT_TRUE(write_grown_core(core_, grown));
  const auto grown_digest = hash_file(grown);
  ASSERT_TRUE(grown_digest);
  const std::string sparse = dir.file("sparse.exe");
  {
    const UniqueFile file(
        CreateFileW(wide(sparse).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(file);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(file.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr));
    LARGE_INTEGER end{};
    end.QuadPart = 1ll << 40;
    ASSERT_TRUE(SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file.get()));
  }
  const PinnedCore sized = pinned();
  const PinnedCore unsized{pinned_digest(), 0};
  // Where the file system keeps no sparse mark (Wine), the size refuses it.
  const bool marked_sparse = (GetFileAttributesW(wide(sparse).c_str()) & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
  const auto sparse_refusal = [&](const PinnedCore& pinned) {
    return marked_sparse ? std::string(CORE_NOT_RESIDENT) : core_size_message(1ull << 40, pinned);
  };
  const struct {
    const char* name;
    std::uint64_t pinned_size;
    std::string path;
    std::string message;
  } cases[] = {
      {"grown, size pinned", sized.size, grown, core_size_message(size_of(grown), sized)},
      {"grown, digest only", 0, grown, digest_mismatch_message(*grown_digest, pinned_digest())},
      {"sparse tebibyte, size pinned", sized.size, sparse, sparse_refusal(sized)},
      {"sparse tebibyte, digest only", 0, sparse, sparse_refusal(unsized)},
  };
  for (const auto& c : cases) {
    const auto supervisor =
        std::make_shared<CoreSupervisor>(CoreSettings{pinned_digest(), c.pinned_size, false}, log_);
    const LogMark mark(*log_);
    EXPECT_EQ(message_of(supervisor->start(StartParams{c.path, "7890", dir.path()}, *me_)), c.message) << c.name;
    EXPECT_EQ(mark.entries_since(), std::vector<std::string>{c.message}) << c.name;
  }
}

// argv[0], the socket argument and SAFE_PATHS are the final paths of what
// was verified and held, not the client's text.
TEST_F(CoreTest, TheCoreReceivesTheFinalPathsOfWhatWasVerified) {
  TempDir home, run;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "report r.txt\nwait\n"));
  ASSERT_EQ(start_core(StartParams{written_loosely(core_), written_loosely(run.file("core.sock")),
                                   written_loosely(home.path())}),
            "");
  const auto report = await_report(home.file("r.txt"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("command_line"), "\"" + resolved(core_) + "\" " + resolved(run.path()) + "\\core.sock");
  EXPECT_EQ(report->at("safe_paths"), resolved(home.path()));
}

std::string windows_folder() {
  wchar_t buffer[MAX_PATH + 1];
  const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
  return helper::wide_to_utf8_lossy(std::wstring_view(buffer, length <= MAX_PATH ? length : 0));
}

std::string profiles_folder() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD length = MAX_PATH + 1;
  if (!GetProfilesDirectoryW(buffer, &length)) return {};
  return helper::wide_to_utf8_lossy(buffer);
}

// Folders that are not the asking user's own are refused by place, whatever
// their access lists say (Wine's say the user may write them all), and the
// running core is left alone.
TEST_F(CoreTest, SystemFoldersAndOtherProfilesAreNeverTheCoresFolders) {
  TempDir home;
  const UniqueHandle running = start_waiting_core(home);
  ASSERT_TRUE(running);
  const std::string windows = windows_folder();
  ASSERT_FALSE(windows.empty());
  const auto program_files = helper::environment_text(L"ProgramFiles");
  ASSERT_TRUE(program_files);
  const std::string profiles = profiles_folder();
  ASSERT_FALSE(profiles.empty());
  const std::string other_profile = profiles + "\\corvia-other-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(wide(other_profile).c_str(), nullptr));

  const struct {
    std::string arg;
    std::string home;
    std::string message;
  } cases[] = {
      {"7890", "C:\\", "home_dir must not be the root of a drive"},
      {"7890", "C:\\windows\\system32", "home_dir must not be in the Windows folder"},
      {"7890", windows, "home_dir must not be in the Windows folder"},
      {"7890", *program_files, "home_dir must not be in Program Files"},
      {"7890", other_profile, "home_dir must not be in another user's profile"},
      {"7890", profiles, "home_dir must not be in another user's profile"},
      {"C:\\core.sock", home.path(), "core arg folder must not be the root of a drive"},
      {windows + "\\Temp\\core.sock", home.path(), "core arg folder must not be in the Windows folder"},
      {other_profile + "\\core.sock", home.path(), "core arg folder must not be in another user's profile"},
      {home.file("missing") + "\\core.sock", home.path(), "core arg folder is not an existing directory"},
  };
  for (const auto& c : cases) {
    const LogMark mark(*log_);
    EXPECT_EQ(start_core(StartParams{core_, c.arg, c.home}), c.message) << c.arg << " " << c.home;
    EXPECT_EQ(mark.entries_since(), std::vector<std::string>{c.message});
  }
  RemoveDirectoryW(wide(other_profile).c_str());
  EXPECT_FALSE(has_ended(running.get()));
}

// Judged by the folder's access list against the asking user's token.
TEST_F(CoreTest, AFolderTheUserMayNotWriteIsRefused) {
  TempDir home, base;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "report r.txt\nwait\n"));
  const std::string locked = base.file("locked");
  ASSERT_TRUE(CreateDirectoryW(wide(locked).c_str(), nullptr));
  // Nobody may add files or folders here, the user included. (Wine adds the
  // owner's rights from the file's mode; the deny entry comes first.)
  set_access_list(locked, L"D:P(D;OICI;0x6;;;WD)(A;OICI;FA;;;SY)(A;OICI;FR;;;WD)");
  EXPECT_EQ(start_core(StartParams{core_, "7890", locked}), "home_dir is not writable by the requesting user");
  EXPECT_EQ(start_core(StartParams{core_, locked + "\\core.sock", home.path()}),
            "core arg folder is not writable by the requesting user");
  // The same folder once everyone may write it: the list was the reason.
  set_access_list(locked, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)");
  EXPECT_EQ(start_core(StartParams{core_, locked + "\\core.sock", home.path()}), "");
  EXPECT_TRUE(await_report(home.file("r.txt")));
}

// From the check until the core has started the folders are held without
// delete sharing: the place cannot be emptied and refilled with a junction.
TEST_F(CoreTest, AHeldFolderCannotBeSwappedForAJunction) {
  TempDir base;
  const std::string folder = base.file("home");
  const std::string aside = base.file("aside");
  ASSERT_TRUE(CreateDirectoryW(wide(folder).c_str(), nullptr));
  const ProtectedPlaces places = protected_places(me_->token.get());
  {
    auto held = hold_client_folder(folder, me_->token.get(), "home_dir", places);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(helper::wide_to_utf8_lossy(held->final_path), resolved(folder));
    EXPECT_FALSE(MoveFileExW(wide(folder).c_str(), wide(aside).c_str(), 0)) << "the held folder was renamed away";
    EXPECT_FALSE(RemoveDirectoryW(wide(folder).c_str())) << "the held folder was removed";
  }
  // Released, the same moves succeed: the hold is what stopped them.
  EXPECT_TRUE(MoveFileExW(wide(folder).c_str(), wide(aside).c_str(), 0));
}

// The window between hashing the executable and creating its process.
class SwapTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (HasFatalFailure()) return;
    verified_path_ = dir_.file("core.exe");
    foreign_path_ = dir_.file("foreign.exe");
    ASSERT_TRUE(CopyFileW(wide(core_).c_str(), wide(verified_path_).c_str(), FALSE));
    ASSERT_TRUE(write_foreign_core(core_, foreign_path_));
  }

  // Every way an ordinary user could put another file at the verified path.
  // Gives the ways that worked.
  std::vector<std::string> swap_attempts() {
    std::vector<std::string> worked;
    const std::wstring path = wide(verified_path_);
    const UniqueFile writer(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    if (writer) worked.push_back("open for writing");
    const UniqueFile deleter(CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
    if (deleter) worked.push_back("open for delete or rename");
    if (MoveFileExW(wide(foreign_path_).c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      worked.push_back("replace by rename");
      return worked;
    }
    if (MoveFileExW(path.c_str(), wide(dir_.file("moved.exe")).c_str(), 0)) {
      worked.push_back("rename away");
      if (CopyFileW(wide(foreign_path_).c_str(), path.c_str(), FALSE)) worked.push_back("put another file there");
    }
    return worked;
  }

  TempDir dir_;
  std::string verified_path_;
  std::string foreign_path_;
  MitigationNotice notice_;
};

TEST_F(SwapTest, TheVerifiedFileCannotBeSwappedBeforeItsProcessExists) {
  auto verified = open_verified_core(wide(verified_path_), pinned(), true, me_->token.get());
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(swap_attempts(), std::vector<std::string>{});

  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "report r.txt\nwait\n"));
  auto created = create_core_process(verified.value(), L"7890", wide(home.path()), *log_, notice_);
  ASSERT_TRUE(created) << created.error();
  const auto report = await_report(home.file("r.txt"));
  TerminateProcess(created.value().process.get(), 0);
  ASSERT_TRUE(report);
  const auto started = hash_file(verified_path_);
  EXPECT_EQ(started, std::optional<std::string>(pinned_digest()));
  EXPECT_NE(report->at("image").find("\\core.exe"), std::string::npos) << report->at("image");
}

// The same attempts against a file opened the permissive way (sharing write
// and delete, with a shared lock): they succeed, so the test above proves
// something.
TEST_F(SwapTest, TheAttemptsSucceedAgainstAFileSharedForDelete) {
  const UniqueFile shared(CreateFileW(wide(verified_path_).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                        nullptr));
  ASSERT_TRUE(shared);
  OVERLAPPED at_start{};
  ASSERT_TRUE(LockFileEx(shared.get(), 0, 0, MAXDWORD, MAXDWORD, &at_start));
  const auto worked = swap_attempts();
  EXPECT_FALSE(worked.empty());
  UnlockFileEx(shared.get(), 0, MAXDWORD, MAXDWORD, &at_start);
}

// A directory link on the requested path retargeted after the hash: the
// process still comes from the file that was hashed.
TEST_F(SwapTest, DirectoryLinkRetargetedAfterTheHashDoesNotChangeWhatStarts) {
  const std::string real_dir = dir_.file("real");
  const std::string foreign_dir = dir_.file("other");
  const std::string link = dir_.file("link");
  ASSERT_TRUE(CreateDirectoryW(wide(real_dir).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(wide(foreign_dir).c_str(), nullptr));
  ASSERT_TRUE(CopyFileW(wide(core_).c_str(), wide(real_dir + "\\core.exe").c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(wide(foreign_path_).c_str(), wide(foreign_dir + "\\core.exe").c_str(), FALSE));
  if (!CreateSymbolicLinkW(wide(link).c_str(), wide(real_dir).c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
    GTEST_SKIP() << "directory links cannot be made here (error " << GetLastError() << ")";
  if (GetFileAttributesW(wide(link + "\\core.exe").c_str()) == INVALID_FILE_ATTRIBUTES) {
    RemoveDirectoryW(wide(link).c_str());
    GTEST_SKIP() << "directory links are made but not followed here (Wine 8)";
  }

  auto verified = open_verified_core(wide(link + "\\core.exe"), pinned(), true, me_->token.get());
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_TRUE(RemoveDirectoryW(wide(link).c_str()));
  ASSERT_TRUE(CreateSymbolicLinkW(wide(link).c_str(), wide(foreign_dir).c_str(),
                                  SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));

  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "report r.txt\nwait\n"));
  auto created = create_core_process(verified.value(), L"7890", wide(home.path()), *log_, notice_);
  ASSERT_TRUE(created) << created.error();
  const auto report = await_report(home.file("r.txt"));
  TerminateProcess(created.value().process.get(), 0);
  ASSERT_TRUE(report);
  EXPECT_NE(report->at("image").find("\\real\\core.exe"), std::string::npos) << report->at("image");
  RemoveDirectoryW(wide(link).c_str());
}

}  // namespace
}  // namespace helper
