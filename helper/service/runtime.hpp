#pragma once
// The service's asynchronous runtime: an I/O context over the completion
// port run by worker threads, and threads for blocking work made on demand.
#include <cstddef>
#include <thread>
#include <vector>

#include "common/blocking_threads.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace helper {

class ServiceRuntime {
 public:
  // Starts the threads; throws std::system_error when one cannot start.
  ServiceRuntime(std::size_t worker_threads, std::size_t max_blocking_threads);
  // Drops outstanding connection tasks and joins every thread.
  ~ServiceRuntime();
  ServiceRuntime(const ServiceRuntime&) = delete;
  ServiceRuntime& operator=(const ServiceRuntime&) = delete;

  asio::io_context& connections() { return io_; }
  BlockingThreads& blocking() { return blocking_; }
  // The core stops' own lane: never behind queued starts.
  BlockingThreads& stopping() { return stopping_; }

 private:
  void stop_and_join();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  BlockingThreads blocking_;
  BlockingThreads stopping_;
  std::vector<std::thread> workers_;
};

}  // namespace helper
