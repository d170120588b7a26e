#pragma once
// The routing of a decoded request to its operation.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/blocking_threads.hpp"
#include "common/result.hpp"
#include "core/service_log.hpp"
#include "protocol/records.hpp"

namespace helper {

// Everything dispatch reaches outside itself. The service fills it with the
// core supervisor, the key and the stop thread it owns; tests with fakes.
struct DispatchServices {
  // The failure's message is what the log records besides the refusal,
  // empty when nothing more.
  std::function<Result<void>(const HelperRequest&)> verify_auth;
  std::function<Result<void>(const StartParams&)> start_core;
  std::function<Result<void>()> stop_core;
  std::function<Result<void>(const PriorityParams&)> set_process_priority;
  std::function<std::string()> expected_core_digest;
  // Starts the delayed stop of the core and the process; returns at once.
  std::function<void()> stop_service;
  // Where start_core, stop_core and set_process_priority run.
  BlockingThreads* blocking = nullptr;
  ServiceLog* log = nullptr;
};

// What a request comes to: its response, and what is to happen once that
// response has been written or could not be.
struct Dispatched {
  Dispatched(HelperResponse response = {}, std::function<void()> after_response = {})
      : response(std::move(response)), after_response(std::move(after_response)) {}

  HelperResponse response;
  std::function<void()> after_response;
};

// Never fails: every outcome is a response. "helper.stop_service" starts the
// stop only after its answer: the stop ends the process, and the answer must
// not lose that race.
asio::awaitable<Dispatched> dispatch(HelperRequest request, const DispatchServices& services);

// Runs `work` on one of `threads` and yields its outcome on the calling
// coroutine's executor. A task that ends by an exception, or that no thread
// could be started for, fails with "blocking task `<name>` failed: <what>".
asio::awaitable<Result<void>> run_blocking(BlockingThreads& threads, std::string_view task_name,
                                           std::function<Result<void>()> work);

}  // namespace helper
