// The pipe's name is never free while the helper runs: a process that finds
// no instance of it could create the name itself and answer the helper's
// clients in its place. A watcher probes the name in a tight loop while
// clients come and go and while the reading cap is full.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "phases.hpp"
#include "wine_support.hpp"

namespace reliability {
namespace {

using namespace std::chrono_literals;

using wine_test::eventually;

// The most connections the helper lets read their request at once.
constexpr unsigned kReadingCap = 64;

// Probes the name from a thread of its own until stopped. WaitNamedPipe
// answers ERROR_FILE_NOT_FOUND only when no instance of the name exists,
// which is the moment a squatter's CreateNamedPipe would succeed; it
// connects to nothing, so it never takes an instance from the clients.
class NameWatch {
 public:
  NameWatch()
      : thread_([this] {
          const std::wstring name = helper::utf8_to_wide(pipe_name());
          while (!stopping_) {
            if (!WaitNamedPipeW(name.c_str(), 1) && GetLastError() == ERROR_FILE_NOT_FOUND) ++missing_;
            ++probes_;
          }
        }) {}
  ~NameWatch() { stop(); }
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  unsigned missing() const { return missing_; }
  unsigned probes() const { return probes_; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> missing_{0};
  std::atomic<unsigned> probes_{0};
  std::thread thread_;
};

// Clients that connect and leave at once, and clients with a request, from
// many threads: a connection that ends before the next instance exists
// would leave the name free. Development mode skips admission, so there its
// connections end soonest.
void expect_name_kept_while_clients_come_and_go() {
  NameWatch watch;
  std::atomic<unsigned> unanswered{0};
  std::vector<std::thread> clients;
  for (unsigned c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      for (unsigned i = 0; i < 40; ++i) {
        if (i % 4 != 3) {
          auto connection = open_pipe();
          if (!connection) ++unanswered;
          continue;  // closed here, at once
        }
        const std::string id = "n" + std::to_string(c) + "-" + std::to_string(i);
        const Exchange ping = call_signed_on_connect(id, "helper.ping");
        if (!ping.answered_once() || !ping.response->ok) ++unanswered;
      }
    });
  for (auto& client : clients) client.join();
  watch.stop();
  EXPECT_EQ(unanswered.load(), 0u);
  EXPECT_GT(watch.probes(), 0u);
  EXPECT_EQ(watch.missing(), 0u) << "the pipe's name was free " << watch.missing() << " times in " << watch.probes()
                                 << " probes";
}

TEST_F(ServicePhase, PipeNameNeverMissingWhileClientsComeAndGo) { expect_name_kept_while_clients_come_and_go(); }

TEST_F(DevPhase, PipeNameNeverMissingWhileClientsComeAndGo) { expect_name_kept_while_clients_come_and_go(); }

// Silent clients fill the reading cap: one more is closed at once instead of
// waiting, the name stays served throughout, and when the silent ones leave
// together the name is still there.
TEST_F(ServicePhase, ReadingCapFullClosesTheNextClientAndKeepsTheName) {
  ASSERT_TRUE(call("helper.ping").answered_once());
  const LogCursor cursor;
  NameWatch watch;
  std::vector<Connection> silent;
  for (unsigned i = 0; i < kReadingCap; ++i) {
    auto connection = open_pipe(5000ms);
    ASSERT_TRUE(connection) << "silent client " << i << " cannot connect";
    silent.push_back(std::move(*connection));
  }
  // Each beyond the cap connects without waiting and finds its pipe closed.
  // (Bounded well within the connection deadline, so that the silent ones
  // are still there when they leave together below.)
  for (unsigned extra = 0; extra < 3; ++extra) {
    DWORD error = 0;
    auto connection = open_pipe(2000ms, &error);
    EXPECT_TRUE(connection) << "a client beyond the cap waited for room (error " << error << ")";
    if (!connection) continue;
    char byte = 0;
    EXPECT_EQ(connection->read_exact(&byte, 1, 2000ms), Io::Closed) << "extra client " << extra;
  }
  for (auto& connection : silent) {
    char byte = 0;
    EXPECT_EQ(connection.read_exact(&byte, 1, 10ms), Io::TimedOut) << "a silent client within the cap was dropped";
  }
  silent.clear();  // all at once
  // Served again once the silent ones are gone; the refusals made one entry.
  std::optional<std::vector<std::string>> entries;
  ASSERT_TRUE(eventually([&] {
    const Exchange ping = call("helper.ping");
    return ping.answered_once() && ping.response->ok;
  }));
  watch.stop();
  entries = cursor.entries_since();
  ASSERT_TRUE(entries);
  EXPECT_EQ(count_prefixed(*entries, "Refused pipe clients: 64 connections are still reading their request"), 1u)
      << testing::PrintToString(*entries);
  EXPECT_EQ(watch.missing(), 0u) << "the pipe's name was free " << watch.missing() << " times in " << watch.probes()
                                 << " probes";
}

}  // namespace
}  // namespace reliability
