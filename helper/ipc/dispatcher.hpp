#pragma once
// The routing of a decoded request to its operation.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/blocking_threads.hpp"
#include "common/result.hpp"
#include "core/client_identity.hpp"
#include "core/service_log.hpp"
#include "protocol/auth.hpp"
#include "protocol/records.hpp"

namespace helper {

// How long the dispatcher waits for a blocking operation before it answers
// that the operation did not finish: far above a normal core start, so that
// only a start or stop hung in the system meets it.
inline constexpr std::chrono::seconds OPERATION_DEADLINE{30};

// What the dispatcher asks of the core's supervision. Every operation is
// told who asks; each blocks until done.
class CoreOperations {
 public:
  virtual ~CoreOperations() = default;
  [[nodiscard]] virtual Result<void> start(const StartParams& params, const ClientIdentity& client) = 0;
  [[nodiscard]] virtual Result<void> stop(const ClientIdentity& client) = 0;
  // A stop begun on the connection's own thread, which must not block: the
  // outcome when it finished there, else the rest for the stops lane. By
  // default all of it is left for the lane.
  [[nodiscard]] virtual BegunWork begin_stop(const ClientRef& client) {
    return {std::nullopt, [this, client] { return stop(*client); }};
  }
  [[nodiscard]] virtual Result<void> set_priority(const PriorityParams& params, const ClientIdentity& client) = 0;
  // Whether `client` may stop the service now; the failure is the refusal.
  [[nodiscard]] virtual Result<void> authorize_stop_service(const ClientIdentity& client) = 0;
  // Whether the core's owner is still logged on; asked for the log entries
  // of another user's core.
  virtual bool owner_session_alive(const ClientPrincipal& owner) = 0;
  virtual std::string expected_core_digest() = 0;
};

// A request's signature and time, judged.
class RequestAuthenticator {
 public:
  virtual ~RequestAuthenticator() = default;
  virtual AuthVerdict verify(const HelperRequest& request) = 0;
};

// What a request comes to: its response, and what is to happen once that
// response has been written or could not be.
struct Dispatched {
  Dispatched(HelperResponse response = {}, std::function<void()> after_response = {})
      : response(std::move(response)), after_response(std::move(after_response)) {}

  HelperResponse response;
  std::function<void()> after_response;
};

// Where the blocking operations run: starts and priority changes on one
// lane, core stops on their own, so that a stop never waits in line behind
// starts.
struct BlockingLanes {
  BlockingThreads& operations;
  BlockingThreads& stops;
};

// Built once by the service; every connection shares it. It keeps no state
// between requests.
class Dispatcher {
 public:
  // `stop_service` starts the delayed stop of the core and the process and
  // returns at once. `operation_deadline`: how long a blocking operation may
  // take before the client is answered without its outcome; the operation
  // itself goes on.
  Dispatcher(RequestAuthenticator& authenticator, CoreOperations& core, ServiceLog& log, BlockingLanes lanes,
             std::function<void()> stop_service,
             std::chrono::steady_clock::duration operation_deadline = OPERATION_DEADLINE);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Never fails: every outcome is a response. "helper.stop_service" starts
  // the stop only after its answer: the stop ends the process, and the
  // answer must not lose that race. `client` is who sent the request (never
  // null).
  asio::awaitable<Dispatched> dispatch(HelperRequest request, ClientRef client) const;

  ServiceLog& log() const { return log_; }

 private:
  RequestAuthenticator& authenticator_;
  CoreOperations& core_;
  ServiceLog& log_;
  BlockingLanes lanes_;
  std::function<void()> stop_service_;
  std::chrono::steady_clock::duration operation_deadline_;
};

}  // namespace helper
