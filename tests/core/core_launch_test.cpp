// start_core and stop_core against real test-core processes under Wine,
// outside development mode (the watcher would end this test program).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/checks.hpp"
#include "core/exit_status.hpp"
#include "core/launch.hpp"
#include "core/ownership.hpp"
#include "core/supervisor.hpp"
#include "outcome.hpp"
#include "wine_support.hpp"

namespace helper {
namespace {

using namespace ops_test;
using test_support::message_of;

std::optional<std::string> hash_file(const std::string& path) {
  const UniqueFile file(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return std::nullopt;
  auto digest = file_sha256_hex(file.get());
  if (!digest) return std::nullopt;
  return digest.value();
}

// A copy of the test core with bytes appended: it still runs, but its digest
// is not the one the helper accepts.
bool write_foreign_core(const std::string& from, const std::string& to) {
  auto bytes = read_file(from);
  return bytes && write_file(to, *bytes + std::string("not the pinned core"));
}

class CoreTest : public testing::Test {
 protected:
  void SetUp() override {
    core_ = testcore_path();
    const auto digest = hash_file(core_);
    ASSERT_TRUE(digest) << "cannot read " << core_;
    // Pinned to the test core, outside development mode (the watcher would
    // end this test program).
    supervisor_ = std::make_shared<CoreSupervisor>(CoreSettings{*digest, false}, log_);
    auto me = identify_this_process();
    ASSERT_TRUE(me) << me.error();
    me_ = std::move(me).value();
  }
  void TearDown() override {
    if (supervisor_ && me_) EXPECT_TRUE(supervisor_->stop(*me_));
  }

  std::string start_core(const StartParams& params) { return message_of(supervisor_->start(params, *me_)); }
  std::string stop_core() { return message_of(supervisor_->stop(*me_)); }
  std::string stop_core_as(const ClientIdentity& client) { return message_of(supervisor_->stop(client)); }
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

TEST_F(CoreTest, StartsTheCoreWithItsArgumentEnvironmentAndParent) {
  TempDir home;
  ASSERT_EQ(start(home, "report r.txt\nwait\n", "C:\\run dir\\core.sock"), "");
  auto report = await_report(home.file("r.txt"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("command_line"), "\"" + core_ + "\" \"C:\\run dir\\core.sock\"");
  EXPECT_EQ(report->at("safe_paths"), home.path());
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
  EXPECT_EQ(report->at("command_line"), "\"" + core_ + "\" 7890");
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

TEST_F(CoreTest, StopsReadingAtALineThatIsNotUtf8AndClosesThePipe) {
  const LogMark mark(*log_);
  TempDir home;
  ASSERT_EQ(start(home, "stderr ok\\n\\xff\\nlater\\n\nprobe_stderr\nreport r.txt\nwait\n"), "");
  const auto report = await_report(home.file("r.txt"));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("stderr_closed"), "1") << "the core's writes should fail once the reader has gone";
  EXPECT_EQ(mark.entries_since(), std::vector<std::string>{"ok"});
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

  ClientIdentity stranger;
  stranger.principal = ClientPrincipal{"S-1-5-21-1-2-3-4242", me_->principal.session_id, false};
  EXPECT_EQ(stop_core_as(stranger), "The core belongs to another user: it may not be stopped");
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
  ClientIdentity stranger;
  stranger.principal = ClientPrincipal{"S-1-5-21-1-2-3-4242", me_->principal.session_id, false};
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
};

TEST_F(SwapTest, TheVerifiedFileCannotBeSwappedBeforeItsProcessExists) {
  auto verified = open_verified_core(verified_path_, pinned_digest(), true);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(swap_attempts(), std::vector<std::string>{});

  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "report r.txt\nwait\n"));
  auto created = create_core_process(verified.value(), verified_path_, "7890", home.path(), *log_);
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

  auto verified = open_verified_core(link + "\\core.exe", pinned_digest(), true);
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_TRUE(RemoveDirectoryW(wide(link).c_str()));
  ASSERT_TRUE(CreateSymbolicLinkW(wide(link).c_str(), wide(foreign_dir).c_str(),
                                  SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));

  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "report r.txt\nwait\n"));
  auto created = create_core_process(verified.value(), link + "\\core.exe", "7890", home.path(), *log_);
  ASSERT_TRUE(created) << created.error();
  const auto report = await_report(home.file("r.txt"));
  TerminateProcess(created.value().process.get(), 0);
  ASSERT_TRUE(report);
  EXPECT_NE(report->at("image").find("\\real\\core.exe"), std::string::npos) << report->at("image");
  RemoveDirectoryW(wide(link).c_str());
}

}  // namespace
}  // namespace helper
