#pragma once
// Threads for work that blocks, made when there is such work and gone when
// there is none: an idle helper holds no thread for it (under Wine every
// thread costs about a mebibyte of working set).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "common/result.hpp"

namespace helper {

class BlockingThreads {
 public:
  // At most `max_threads` jobs run at once; the others wait in order.
  explicit BlockingThreads(std::size_t max_threads);
  // Waits until every job has run.
  ~BlockingThreads();
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;

  // Queues `job`, starting a thread for it when fewer than the maximum run.
  // Fails only when no thread runs and none can be started; the job is then
  // dropped. A job must not throw.
  [[nodiscard]] Result<void> run(std::function<void()> job);

  // Threads that exist now; for tests and figures.
  std::size_t threads() const;

 private:
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
};

}  // namespace helper
