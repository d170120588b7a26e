#include "common/blocking_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace helper {
namespace {

// Holds every job until released, so that the test sees them run together.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void await_waiting(unsigned count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned waiting_ = 0;
  bool open_ = false;
};

bool eventually_no_thread(const BlockingThreads& threads) {
  for (int i = 0; i < 2000; ++i) {
    if (threads.threads() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(BlockingThreads, RunsAtMostTheMaximumAtOnceAndEveryJobInTheEnd) {
  BlockingThreads threads(2, 8);
  Gate gate;
  std::atomic<unsigned> running{0}, most{0}, done{0};
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(threads.run([&] {
      const unsigned now = ++running;
      for (unsigned seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      gate.wait();
      --running;
      ++done;
    }));
  gate.await_waiting(2);
  EXPECT_EQ(threads.threads(), 2u);
  gate.open();
  EXPECT_TRUE(eventually_no_thread(threads));
  EXPECT_EQ(done.load(), 6u);
  EXPECT_EQ(most.load(), 2u);
}

TEST(BlockingThreads, KeepsNoThreadWhileIdleAndMakesOneForNewWork) {
  BlockingThreads threads(2, 8);
  EXPECT_EQ(threads.threads(), 0u);
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(threads.run([&] { ran = true; }));
    EXPECT_TRUE(eventually_no_thread(threads)) << "round " << round;
    EXPECT_TRUE(ran) << "round " << round;
  }
}

TEST(BlockingThreads, DestructionWaitsForQueuedJobs) {
  std::atomic<unsigned> done{0};
  {
    BlockingThreads threads(1, 8);
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(threads.run([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ++done;
      }));
  }
  EXPECT_EQ(done.load(), 4u);
}

// Waiting jobs are bounded: the one past the bound is refused at once, and
// a place freed by a job that ran is taken again.
TEST(BlockingThreads, RefusesAJobBeyondTheWaitingBoundAtOnce) {
  BlockingThreads threads(1, 2);
  Gate gate;
  std::atomic<unsigned> done{0};
  const auto job = [&] {
    gate.wait();
    ++done;
  };
  ASSERT_TRUE(threads.run(job));
  gate.await_waiting(1);  // the first runs; the next two wait
  ASSERT_TRUE(threads.run(job));
  ASSERT_TRUE(threads.run(job));
  const Result<void> refused = threads.run(job);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BLOCKING_QUEUE_FULL);
  EXPECT_EQ(refused.error(), "The helper is busy: too many operations are waiting");
  gate.open();
  EXPECT_TRUE(eventually_no_thread(threads));
  EXPECT_EQ(done.load(), 3u);  // the refused job never ran
  EXPECT_TRUE(threads.run(job));
  EXPECT_TRUE(eventually_no_thread(threads));
  EXPECT_EQ(done.load(), 4u);
}

}  // namespace
}  // namespace helper
