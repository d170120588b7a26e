#pragma once
// The service's asynchronous runtime: one I/O context over the completion
// port, run by the service's own thread and as many more as configured, and
// threads for blocking work made on demand. The service run, the accept loop
// and the connections all share it: a thread that only drove the accept loop
// would cost its stack and, under Wine, about a mebibyte of working set while
// waiting for what any worker can wait for.
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/blocking_threads.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace helper {

class ServiceRuntime {
 public:
  // Told why, when a handler throws on any I/O thread: the service ends
  // then, whichever thread it was.
  using Failed = std::function<void(const std::string& cause)>;

  // `io_threads` (at least 1) run the I/O context: the thread that calls
  // run() and io_threads - 1 started here. Throws std::system_error when one
  // cannot start.
  ServiceRuntime(std::size_t io_threads, std::size_t max_blocking_threads, Failed failed);
  // Drops outstanding connection tasks and joins every thread it started.
  ~ServiceRuntime();
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  asio::io_context& io() { return io_; }
  BlockingThreads& blocking() { return blocking_; }
  // The core stops' own lane: never behind queued starts.
  BlockingThreads& stopping() { return stopping_; }

  // Serves the I/O context on the calling thread until it is stopped; what
  // a handler throws goes to `failed`, as on the threads started here.
  void run();

 private:
  void stop_and_join();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  BlockingThreads blocking_;
  BlockingThreads stopping_;
  Failed failed_;
  std::vector<std::thread> workers_;
};

}  // namespace helper
