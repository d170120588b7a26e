#pragma once
// Threads for work that blocks, made when there is such work and gone when
// there is none: an idle helper holds no thread for it (under Wine every
// thread costs about a mebibyte of working set).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace helper {

// Why run() refused a job because too many were waiting already.
inline constexpr std::string_view BLOCKING_QUEUE_FULL = "The helper is busy: too many operations are waiting";

// Work begun on a thread that must not block (one that serves connections):
// its outcome when it could finish there at once, else the rest of it, for a
// blocking thread. A thread costs more than most such work (under Wine a
// start and an end are a series of server calls), so the common case skips it.
struct BegunWork {
  std::optional<Result<void>> outcome;
  // Set exactly when `outcome` is not. Dropping it unrun releases whatever
  // the work held.
  std::function<Result<void>()> rest;
};

class BlockingThreads {
 public:
  // At most `max_threads` jobs run at once; the others wait in order, at
  // most `max_waiting` of them: every waiting job holds a client's
  // connection, and clients can send requests faster than cores start.
  BlockingThreads(std::size_t max_threads, std::size_t max_waiting);
  // Waits until every job has run.
  ~BlockingThreads();
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;

  // Queues `job`, starting a thread for it when fewer than the maximum run.
  // Fails at once with BLOCKING_QUEUE_FULL when `max_waiting` jobs wait
  // already, and when no thread runs and none can be started; the job is
  // then dropped. A job must not throw.
  [[nodiscard]] Result<void> run(std::function<void()> job);

  // Threads that exist now; for tests and figures.
  std::size_t threads() const;

 private:
  void work();

  const std::size_t max_threads_;
  const std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
};

}  // namespace helper
