#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "log/service_log.hpp"

namespace helper {
namespace {

TEST(ServiceLog, KeepsTheLastHundredOldestFirst) {
  ServiceLog log;
  EXPECT_TRUE(log.snapshot().empty());
  for (int i = 1; i <= 101; ++i) log.append("m" + std::to_string(i));
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front(), "m2");
  EXPECT_EQ(entries.back(), "m101");
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], "m" + std::to_string(i + 2));
  EXPECT_EQ(log.snapshot(), entries);  // a snapshot removes nothing
}

TEST(ServiceLog, StoresMessagesExactlyAsGiven) {
  ServiceLog log;
  log.append("");
  log.append("line\nwith \"quotes\" and \xFF");
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"", "line\nwith \"quotes\" and \xFF"}));
}

TEST(ServiceLog, ConcurrentAppendsKeepEveryThreadsOrder) {
  ServiceLog log;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) log.append(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& thread : threads) thread.join();
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), ServiceLog::kCapacity);
  std::vector<int> last(kThreads, -1);
  for (const auto& entry : entries) {
    const int thread = std::stoi(entry.substr(0, entry.find(':')));
    const int index = std::stoi(entry.substr(entry.find(':') + 1));
    EXPECT_GT(index, last[thread]);
    last[thread] = index;
  }
}

}  // namespace
}  // namespace helper
