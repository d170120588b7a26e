// Clients and cores that misbehave, and ends of the helper at awkward
// moments: the helper keeps serving the others, keeps at most one core and
// leaves no core process behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "phases.hpp"
#include "protocol/requests.hpp"
#include "wine_support.hpp"

namespace reliability {
namespace {

using namespace std::chrono_literals;

using wine_test::eventually;
using wine_test::TempDir;
using wine_test::wide;
using wine_test::write_file;

const std::wstring kCoreName = L"testcore.exe";

std::string start_body(const TempDir& home) {
  return helper::encode_start_params({core_path(), "7890", home.path()});
}

// Every signed ping from `clients` threads answered; the count of failures.
unsigned ping_round(unsigned clients, unsigned requests) {
  std::atomic<unsigned> failures{0};
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      for (unsigned i = 0; i < requests; ++i) {
        const std::string id = "p" + std::to_string(c) + "-" + std::to_string(i);
        const Exchange ping = call_signed_on_connect(id, "helper.ping");
        if (!ping.answered_once() || !ping.response->ok || ping.response->id != id) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  return failures;
}

bool no_core_left() {
  return eventually([] { return processes_named(kCoreName).empty(); });
}

// A client that connected and holds on to its connection.
struct Holder {
  Connection connection;
  enum class Sent { Nothing, HalfHeader, HalfBody } sent;
};

TEST_F(ServicePhase, HoldingClientsDoNotStopTheOthers) {
  ASSERT_EQ(ping_round(4, 4), 0u);
  const auto before = metrics_of(helper_pid_);
  ASSERT_TRUE(before);
  const LogCursor cursor;

  const std::string request = frame(encoded(signed_request("held", "helper.ping")));
  std::vector<Holder> holders;
  for (unsigned i = 0; i < 32; ++i) {
    auto connection = open_pipe();
    ASSERT_TRUE(connection) << "holder " << i << " cannot connect";
    const auto sent = static_cast<Holder::Sent>(i % 3);
    if (sent == Holder::Sent::HalfHeader) {
      ASSERT_EQ(connection->write(request.substr(0, 2), 5000ms), Io::Done);
    } else if (sent == Holder::Sent::HalfBody) {
      ASSERT_EQ(connection->write(request.substr(0, request.size() / 2), 5000ms), Io::Done);
    }
    holders.push_back({std::move(*connection), sent});
  }
  unsigned half_bodies = 0;
  for (const auto& holder : holders) half_bodies += holder.sent == Holder::Sent::HalfBody ? 1 : 0;

  // Served while all 32 hold on, and none of the 32 is dropped meanwhile.
  EXPECT_EQ(ping_round(8, 10), 0u);
  for (auto& holder : holders) {
    char byte = 0;
    EXPECT_EQ(holder.connection.read_exact(&byte, 1, 50ms), Io::TimedOut) << "a holding client was answered or dropped";
  }

  holders.clear();
  // The helper logs a hang-up inside a body once its read fails, which is
  // after the client has gone.
  std::optional<std::vector<std::string>> entries;
  EXPECT_TRUE(eventually([&] {
    entries = cursor.entries_since();
    return entries && count_prefixed(*entries, "IPC connection error") >= half_bodies;
  }));
  ASSERT_TRUE(entries);
  EXPECT_EQ(count_prefixed(*entries, "IPC connection error: early eof"), half_bodies) << testing::PrintToString(*entries);
  EXPECT_EQ(count_prefixed(*entries, "IPC connection error"), half_bodies) << testing::PrintToString(*entries);

  std::optional<ProcessMetrics> after;
  eventually([&] { return (after = metrics_of(helper_pid_)) && after->handles <= before->handles + 4; });
  ASSERT_TRUE(after);
  report_figure("holders: helper handles " + std::to_string(before->handles) + " before, " +
                std::to_string(after->handles) + " after 32 holding clients left");
  EXPECT_LE(after->handles, before->handles + 4);
}

TEST_F(ServicePhase, ClientsThatVanishBeforeTheirResponse) {
  ASSERT_EQ(ping_round(4, 4), 0u);
  const auto before = metrics_of(helper_pid_);
  ASSERT_TRUE(before);

  const std::vector<std::pair<std::string, std::string>> requests = {
      {"helper.ping", ""},
      {"core.stop", ""},
      {"helper.logs", ""},
      {"process.set_priority", R"({"process_name":"CorviaTasvelCore.exe","enable":true})"},
      {"core.start", R"({"path":"core.exe","arg":"7890","home_dir":"C:\\"})"},
  };
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < 32; ++c)
    threads.emplace_back([&, c] {
      for (unsigned i = 0; i < 8; ++i) {
        const auto& [method, body] = requests[(c + i) % requests.size()];
        auto connection = open_pipe();
        if (connection) connection->write(frame(encoded(signed_request("gone", method, body))), 5000ms);
        // Closed here, before the response is read.
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ping_round(8, 10), 0u);

  // One that leaves while its core starts: the start still completes and
  // the core is recorded, so that a stop ends it.
  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "report r.txt\nwait\n"));
  {
    auto connection = open_pipe();
    ASSERT_TRUE(connection);
    const std::string start = frame(encoded(signed_request("gone", "core.start", start_body(home))));
    ASSERT_EQ(connection->write(start, 5000ms), Io::Done);
  }
  const auto report = wine_test::await_report(home.file("r.txt"));
  ASSERT_TRUE(report) << "the core of a vanished client was not started";
  EXPECT_EQ(processes_named(kCoreName).size(), 1u);
  EXPECT_EQ(outcome(call("core.stop")), "");
  EXPECT_TRUE(no_core_left());

  std::optional<ProcessMetrics> after;
  eventually([&] { return (after = metrics_of(helper_pid_)) && after->handles <= before->handles + 4; });
  ASSERT_TRUE(after);
  report_figure("vanishing clients: helper handles " + std::to_string(before->handles) + " before, " +
                std::to_string(after->handles) + " after 256 clients left without their response");
  EXPECT_LE(after->handles, before->handles + 4);
}

TEST_F(ServicePhase, CoresThatCrashOrExitAtOnceRepeatedly) {
  const std::vector<std::string> scripts = {"crash\n", "exit 0\n", "stderr going\\n\ncrash\n", "exit 3\n", "\n"};
  TempDir home;
  // One round first, so that the baseline holds what a recorded core costs.
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "exit 0\n"));
  ASSERT_EQ(outcome(call("core.start", start_body(home))), "");
  ASSERT_TRUE(no_core_left());
  const auto before = metrics_of(helper_pid_);
  ASSERT_TRUE(before);

  for (unsigned round = 0; round < 20; ++round) {
    // The last round's core ends by itself but holds its script open until
    // it has: the next script is written once it is gone.
    ASSERT_TRUE(no_core_left()) << "round " << round;
    ASSERT_TRUE(write_file(home.file("testcore.txt"), scripts[round % scripts.size()])) << "round " << round;
    EXPECT_EQ(outcome(call("core.start", start_body(home))), "") << "round " << round;
    EXPECT_LE(processes_named(kCoreName).size(), 1u);
    EXPECT_EQ(ping_round(1, 1), 0u);
  }
  EXPECT_TRUE(no_core_left());
  EXPECT_EQ(outcome(call("core.stop")), "");
  std::optional<ProcessMetrics> after;
  eventually([&] { return (after = metrics_of(helper_pid_)) && after->handles <= before->handles; });
  ASSERT_TRUE(after);
  report_figure("crashing cores: helper handles " + std::to_string(before->handles) + " before, " +
                std::to_string(after->handles) + " after 20 cores that ended at once");
  EXPECT_LE(after->handles, before->handles);
}

TEST_F(ServicePhase, StormsOfStartsAndStopsEndWithAtMostOneCore) {
  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "child\nwait\n"));
  for (unsigned storm = 0; storm < 3; ++storm) {
    std::atomic<unsigned> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < 12; ++c)
      threads.emplace_back([&, c] {
        for (unsigned i = 0; i < 6; ++i) {
          const bool start = (c + i + storm) % 3 != 0;
          const std::string result = start ? outcome(call("core.start", start_body(home))) : outcome(call("core.stop"));
          if (!result.empty()) {
            ++wrong;
            report_figure("storm: " + std::string(start ? "start" : "stop") + " answered " + result);
          }
        }
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0u);
    // A replaced core ends through its job, a moment after its record goes;
    // what stays is the recorded core and its child.
    EXPECT_TRUE(eventually([] { return processes_named(kCoreName).size() <= 2; }))
        << processes_named(kCoreName).size() << " test core processes after storm " << storm;
    EXPECT_EQ(outcome(call("core.stop")), "");
    EXPECT_TRUE(no_core_left()) << processes_named(kCoreName).size() << " test core processes outlived the stop";
  }
}

// Ends the helper: the stop control arrives while starts are under way.
TEST_F(ServicePhase, StopControlDuringCoreStarts) {
  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "child\nwait\n"));
  for (unsigned round = 0; round < 4; ++round) {
    const DWORD pid = round == 0 ? helper_pid_ : HelperService::instance().ensure_running();
    ASSERT_NE(pid, 0u);
    const UniqueHandle helper(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    ASSERT_TRUE(helper);
    std::atomic<unsigned> unfinished{0};
    std::vector<std::thread> starters;
    for (unsigned c = 0; c < 6; ++c)
      starters.emplace_back([&] {
        // Answered, or the pipe closes when the helper ends: never a hang.
        const Exchange start = call_signed_on_connect("s", "core.start", start_body(home), 10000ms);
        if (start.reply == Io::TimedOut || start.write == Io::TimedOut) ++unfinished;
      });
    Sleep(40 + 60 * round);
    EXPECT_TRUE(HelperService::instance().send_stop_control());
    EXPECT_EQ(wait_for_exit(helper.get(), 30000), std::optional<DWORD>(0)) << "round " << round;
    for (auto& thread : starters) thread.join();
    EXPECT_EQ(unfinished.load(), 0u);
    EXPECT_TRUE(no_core_left()) << processes_named(kCoreName).size() << " test core processes outlived the helper "
                                << "in round " << round;
    for (const DWORD stray : processes_named(kCoreName)) {
      const UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, stray));
      if (process) TerminateProcess(process.get(), 1);
    }
  }
}

// Ends the helper: killed while a core and its child run and clients wait.
TEST_F(ServicePhase, KilledHelperTakesItsCoreAlong) {
  TempDir home;
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "child\nreport r.txt\nwait\n"));
  ASSERT_EQ(outcome(call("core.start", start_body(home))), "");
  const auto report = wine_test::await_report(home.file("r.txt"));
  ASSERT_TRUE(report);
  const UniqueHandle core = wine_test::open_process(std::stoul(report->at("pid")));
  const UniqueHandle child = wine_test::open_process(std::stoul(report->at("child_pid")));
  ASSERT_TRUE(core && child);

  std::vector<Connection> waiting;
  for (unsigned i = 0; i < 4; ++i) {
    auto connection = open_pipe();
    ASSERT_TRUE(connection);
    connection->write(frame_header(100), 5000ms);
    waiting.push_back(std::move(*connection));
  }
  const UniqueHandle helper(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, helper_pid_));
  ASSERT_TRUE(helper);
  ASSERT_TRUE(TerminateProcess(helper.get(), 9));
  EXPECT_TRUE(wine_test::has_ended(core.get(), wine_test::kPatienceMs)) << "the core outlived the helper";
  EXPECT_TRUE(wine_test::has_ended(child.get(), wine_test::kPatienceMs)) << "the core's child outlived the helper";
  for (auto& connection : waiting) EXPECT_EQ(connection.read_frame(10000ms).io, Io::Closed);

  // The service comes back and serves.
  EXPECT_NE(HelperService::instance().ensure_running(), 0u);
  EXPECT_TRUE(call("helper.ping").answered_once());
}


// Phase "dev": cores that end at once, one after the other within the
// watcher's grace, keep the helper; the last one's end ends it.
TEST_F(DevPhase, CoresThatEndAtOnceRepeatedlyThenTheHelperEnds) {
  const UniqueHandle helper(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, helper_pid_));
  ASSERT_TRUE(helper);
  TempDir home;
  const std::pair<std::string, std::string> scripts[] = {
      {"crash\n", "Core process exited: exit code: 0xc0000005"},
      {"exit 0\n", "Core process exited: exit code: 0"},
      {"stderr last words\nexit 7\n", "Core process exited: exit code: 7"},
  };
  // Each start goes out on a connection made while the core before it ran,
  // the moment that core's end is logged: the watcher's 5 s of grace are
  // then spent on the start alone, not on connecting and marking the log.
  ReadyCall next;
  for (unsigned round = 0; round < 6; ++round) {
    const auto& [script, exited] = scripts[round % 3];
    ASSERT_TRUE(write_file(home.file("testcore.txt"), script));
    const std::string id = "round-" + std::to_string(round);
    ASSERT_EQ(outcome(next.send(id, "core.start", start_body(home))), "") << "round " << round;
    const LogCursor cursor = LogCursor::after_start(id);
    next = ReadyCall();
    std::optional<std::vector<std::string>> entries;
    EXPECT_TRUE(eventually([&] {
      entries = cursor.entries_since();
      return entries && std::find(entries->begin(), entries->end(), exited) != entries->end();
    })) << "round " << round << ": " << (entries ? testing::PrintToString(*entries) : "<mark lost>");
    ASSERT_TRUE(entries);
    EXPECT_EQ(count_prefixed(*entries, "Core process exited"), 1u) << testing::PrintToString(*entries);
  }

  // A burst without waiting: every start answered, the helper stays.
  ASSERT_TRUE(write_file(home.file("testcore.txt"), "exit 0\n"));
  std::atomic<unsigned> wrong{0};
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < 4; ++c)
    threads.emplace_back([&] {
      for (unsigned i = 0; i < 5; ++i)
        if (!outcome(call("core.start", start_body(home))).empty()) ++wrong;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_FALSE(wine_test::has_ended(helper.get()));

  // No more starts: about 5 s after the last core's end the helper ends.
  EXPECT_EQ(wait_for_exit(helper.get(), 30000), std::optional<DWORD>(0));
  EXPECT_TRUE(no_core_left());
}

// Starts that arrive just as the watcher ends the helper: either the start
// wins and the helper stays for its core, or the helper ends and no core
// outlives it.
TEST_F(DevPhase, StartsAtTheWatchersExitLeaveNoCore) {
  TempDir quick, lasting;
  ASSERT_TRUE(write_file(quick.file("testcore.txt"), "exit 0\n"));
  ASSERT_TRUE(write_file(lasting.file("testcore.txt"), "child\nsleep 20000\n"));
  unsigned helper_ended = 0;
  for (unsigned cycle = 0; cycle < 4 && helper_ended < 2; ++cycle) {
    const DWORD pid = HelperService::instance().ensure_running();
    ASSERT_NE(pid, 0u);
    const UniqueHandle helper(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    const LogCursor cursor;
    ASSERT_EQ(outcome(call("core.start", start_body(quick))), "");
    std::optional<std::vector<std::string>> entries;
    ASSERT_TRUE(eventually([&] {
      entries = cursor.entries_since();
      return entries && count_prefixed(*entries, "Core process exited") == 1;
    }));
    // The watcher looks again 5 s after it logged the exit, which was a
    // moment ago: the starts begin around that moment, at another offset
    // in each cycle, so that some win and some come too late.
    const DWORD offsets_ms[] = {4850, 4950, 4700, 5050};
    Sleep(offsets_ms[cycle % 4]);
    // Decided by what happened, not by a clock. A start answered ok recorded
    // its core before the watcher looked, so the helper stays for it; when
    // none is, the watcher finds the slot empty and ends the helper. The
    // starters stop at the first of the two.
    std::atomic<bool> a_start_won{false};
    std::mutex answers_mutex;
    std::map<std::string, unsigned> answers;
    std::vector<std::thread> starters;
    for (unsigned c = 0; c < 3; ++c)
      starters.emplace_back([&] {
        const ULONGLONG give_up = GetTickCount64() + 2 * wine_test::kPatienceMs;
        while (!a_start_won && !wine_test::has_ended(helper.get()) && GetTickCount64() < give_up) {
          const std::string answer = outcome(call_signed_on_connect("r", "core.start", start_body(lasting), 10000ms));
          if (answer.empty()) a_start_won = true;
          const std::lock_guard lock(answers_mutex);
          ++answers[answer.empty() ? "ok" : answer];
        }
      });
    for (auto& thread : starters) thread.join();
    const std::string answered = testing::PrintToString(answers);
    if (!a_start_won) {
      ASSERT_TRUE(wine_test::has_ended(helper.get(), wine_test::kPatienceMs))
          << "no start was answered ok, yet the helper still runs with " << thread_count(pid)
          << " threads, in cycle " << cycle << "; the starts were answered " << answered;
      ++helper_ended;
    } else if (const std::string stopped = outcome(call("core.stop")); !stopped.empty()) {
      // The won core is gone before its stop. Two ways are sound: a start
      // still under way after it ended that core and then failed, leaving
      // the slot empty for the watcher; or the recorded core ended by itself
      // (under load Wine loses a new process now and then), and the watcher
      // ended the helper after its grace, once every start was answered. A
      // start cut off by the helper's end, with no failed start to explain
      // it, is the helper ending in the middle of a start.
      const auto answered_as = [&](auto&& predicate) {
        return std::any_of(answers.begin(), answers.end(), [&](const auto& answer) { return predicate(answer.first); });
      };
      const bool a_start_failed = answered_as([](const std::string& a) { return a != "ok" && a.front() != '<'; });
      const bool a_start_cut_off = answered_as([](const std::string& a) { return a.front() == '<'; });
      EXPECT_TRUE(a_start_failed || !a_start_cut_off)
          << "a start was answered ok, yet the stop after it was answered " << stopped << " in cycle " << cycle
          << "; the starts were answered " << answered;
      EXPECT_TRUE(wine_test::has_ended(helper.get(), wine_test::kPatienceMs));
      if (!a_start_failed) report_figure("watcher exit race: the won core ended by itself in cycle " + std::to_string(cycle));
      ++helper_ended;
    } else {
      // Stopped within the watcher's grace, the helper ends when the grace
      // is over; stopped after it, the helper stays. The next cycle needs a
      // helper that is not about to end, so this one is ended now.
      static_cast<void>(call("helper.stop_service"));
      EXPECT_TRUE(wine_test::has_ended(helper.get(), wine_test::kPatienceMs)) << "the helper outlived its stop";
    }
    EXPECT_TRUE(no_core_left()) << processes_named(kCoreName).size() << " test core processes outlived the helper "
                                << "or its stop in cycle " << cycle << "; the starts were answered " << answered;
    for (const DWORD stray : processes_named(kCoreName)) {
      const UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, stray));
      if (process) TerminateProcess(process.get(), 1);
    }
  }
  report_figure("watcher exit race: the helper ended in " + std::to_string(helper_ended) + " cycles");
}

}  // namespace
}  // namespace reliability
