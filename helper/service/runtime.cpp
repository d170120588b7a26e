#include "service/runtime.hpp"

#include <algorithm>

#include "service/configuration.hpp"

namespace helper {

ServiceRuntime::ServiceRuntime(std::size_t io_threads, std::size_t max_blocking_threads)
    : io_(static_cast<int>(std::max<std::size_t>(io_threads, 1))),
      keep_running_(asio::make_work_guard(io_)),
      blocking_(max_blocking_threads, BLOCKING_QUEUE_LENGTH),
      stopping_(STOP_LANE_THREADS, BLOCKING_QUEUE_LENGTH) {
  const std::size_t started = std::max<std::size_t>(io_threads, 1) - 1;
  workers_.reserve(started);
  try {
    for (std::size_t i = 0; i < started; ++i) workers_.emplace_back([this] { io_.run(); });
  } catch (...) {
    stop_and_join();
    throw;
  }
}

ServiceRuntime::~ServiceRuntime() { stop_and_join(); }

void ServiceRuntime::stop_and_join() {
  keep_running_.reset();
  io_.stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  // The blocking threads are waited for when blocking_ goes, after this.
}

}  // namespace helper
