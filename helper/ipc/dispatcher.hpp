#pragma once
// The routing of a decoded request to its operation.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "common/blocking_threads.hpp"
#include "common/result.hpp"
#include "core/client_identity.hpp"
#include "core/service_log.hpp"
#include "protocol/records.hpp"

namespace helper {

// How long the dispatcher waits for a blocking operation before it answers
// that the operation did not finish: far above a normal core start, so that
// only a start or stop hung in the system meets it.
inline constexpr std::chrono::seconds OPERATION_DEADLINE{30};

// Everything dispatch reaches outside itself. The service fills it with the
// core supervisor, the key and the stop thread it owns; tests with fakes.
// Every operation is told who asks.
struct DispatchServices {
  // The failure's message is what the log records besides the refusal,
  // empty when nothing more.
  std::function<Result<void>(const HelperRequest&)> verify_auth;
  std::function<Result<void>(const StartParams&, const ClientIdentity&)> start_core;
  std::function<Result<void>(const ClientIdentity&)> stop_core;
  std::function<Result<void>(const PriorityParams&, const ClientIdentity&)> set_process_priority;
  std::function<std::string()> expected_core_digest;
  // Whether the core's owner is still logged on; asked for the log entries
  // of another user's core.
  std::function<bool(const ClientPrincipal& owner)> owner_session_alive;
  // Whether the client may stop the service now; the failure is the refusal.
  std::function<Result<void>(const ClientIdentity&)> may_stop_service;
  // Starts the delayed stop of the core and the process; returns at once.
  std::function<void()> stop_service;
  // Where start_core and set_process_priority run.
  BlockingThreads* blocking = nullptr;
  // Where stop_core runs: a lane of its own, so that a stop never waits in
  // line behind starts.
  BlockingThreads* stopping = nullptr;
  // How long a blocking operation may take before the client is answered
  // without its outcome; the operation itself goes on.
  std::chrono::steady_clock::duration operation_deadline = OPERATION_DEADLINE;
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
// not lose that race. `client` is who sent the request (never null).
asio::awaitable<Dispatched> dispatch(HelperRequest request, ClientRef client, const DispatchServices& services);

// Runs `work` on one of `threads` and yields its outcome on the calling
// coroutine's executor. A task that ends by an exception, or that no thread
// could be started for, fails with "blocking task `<name>` failed: <what>";
// a full queue fails at once with BLOCKING_QUEUE_FULL. When `deadline`
// passes first, it fails with "Operation <name> did not finish within
// <deadline>" and leaves running work to end in the background; work still
// waiting for a thread then never starts.
asio::awaitable<Result<void>> run_blocking(BlockingThreads& threads, std::string_view task_name,
                                           std::function<Result<void>()> work,
                                           std::chrono::steady_clock::duration deadline);

// "30 seconds", "250 milliseconds": a deadline as messages name it.
std::string duration_text(std::chrono::steady_clock::duration duration);

}  // namespace helper
