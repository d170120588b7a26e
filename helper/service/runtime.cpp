#include "service/runtime.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "service/configuration.hpp"

namespace helper {

ServiceRuntime::ServiceRuntime(std::size_t io_threads, std::size_t max_blocking_threads, Failed failed)
    : io_(static_cast<int>(std::max<std::size_t>(io_threads, 1))),
      keep_running_(asio::make_work_guard(io_)),
      blocking_(max_blocking_threads, BLOCKING_QUEUE_LENGTH),
      stopping_(STOP_LANE_THREADS, BLOCKING_QUEUE_LENGTH),
      failed_(std::move(failed)) {
  const std::size_t started = std::max<std::size_t>(io_threads, 1) - 1;
  workers_.reserve(started);
  try {
    for (std::size_t i = 0; i < started; ++i) workers_.emplace_back([this] { run(); });
  } catch (...) {
    stop_and_join();
    throw;
  }
}

ServiceRuntime::~ServiceRuntime() { stop_and_join(); }

void ServiceRuntime::run() {
  std::string cause = "the service run failed";
  try {
    io_.run();
    return;
  } catch (const std::exception& thrown) {
    cause += std::string(": ") + thrown.what();
  } catch (...) {
  }
  failed_(cause);
}

void ServiceRuntime::stop_and_join() {
  keep_running_.reset();
  io_.stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  // The blocking threads are waited for when blocking_ goes, after this.
}

}  // namespace helper
