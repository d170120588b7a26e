#include "ipc/dispatcher.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/methods.hpp"

namespace helper {
namespace {

HelperResponse invalid_body(const std::string& id, const std::string& description) {
  return error_response(id, error_code::INVALID_BODY, description);
}

}  // namespace

asio::awaitable<Result<void>> run_blocking(asio::any_io_executor pool, std::string_view task_name,
                                           std::function<Result<void>()> work) {
  // Temporaries inside a co_await expression are kept out of it on purpose:
  // GCC 12 destroys some of them twice.
  std::string failure = "blocking task `" + std::string(task_name) + "` failed";
  auto task = [work = std::move(work)]() -> asio::awaitable<Result<void>> { co_return work(); };
  try {
    Result<void> outcome = co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
    co_return outcome;
  } catch (const std::exception& error) {
    failure += ": ";
    failure += error.what();
  } catch (...) {
  }
  co_return Result<void>(Failure{std::move(failure)});
}

asio::awaitable<Dispatched> dispatch(HelperRequest request, const DispatchServices& services) {
  const std::string& id = request.id;
  if (request.version != PROTOCOL_VERSION)
    co_return error_response(id, error_code::UNSUPPORTED_VERSION, "Unsupported helper protocol version");
  if (auto verified = services.verify_auth(request); !verified) {
    if (!verified.error().empty()) services.log->append(verified.error());
    services.log->append("Authentication failed");
    co_return error_response(id, error_code::UNAUTHORIZED, "Unauthorized helper request");
  }

  const std::string_view name = request.method;
  if (name == method::CORE_STOP) {
    // The stop waits for the old core to end, and for any start or stop that
    // holds the core slot: that wait belongs on the blocking pool, never on
    // the threads that serve every other connection.
    std::function<Result<void>()> work = services.stop_core;
    Result<void> outcome = co_await run_blocking(services.blocking, method::CORE_STOP, std::move(work));
    co_return response_from_outcome(id, std::move(outcome), error_code::CORE_STOP_FAILED);
  }

  if (name == method::CORE_START) {
    services.log->append("Received core.start request [" + id + "]");
    auto params = decode_params<StartParams>(request.body);
    if (!params) co_return invalid_body(id, params.error());
    std::function<Result<void>()> work = [start = services.start_core, params = std::move(params).value()] {
      return start(params);
    };
    Result<void> outcome = co_await run_blocking(services.blocking, method::CORE_START, std::move(work));
    co_return response_from_outcome(id, std::move(outcome), error_code::CORE_START_FAILED);
  }

  if (name == method::PROCESS_SET_PRIORITY) {
    auto params = decode_params<PriorityParams>(request.body);
    if (!params) co_return invalid_body(id, params.error());
    std::function<Result<void>()> work = [set = services.set_process_priority, params = std::move(params).value()] {
      return set(params);
    };
    Result<void> outcome = co_await run_blocking(services.blocking, method::PROCESS_SET_PRIORITY, std::move(work));
    co_return response_from_outcome(id, std::move(outcome), error_code::PROCESS_PRIORITY_FAILED);
  }

  if (name == method::HELPER_PING) co_return ok_response(id, services.expected_core_digest());
  if (name == method::HELPER_LOGS) co_return ok_response(id, services.log->snapshot());

  if (name == method::HELPER_STOP_SERVICE) {
    services.log->append("Received helper.stop_service request [" + id + "]");
    co_return Dispatched(ok_response(id, std::monostate{}), services.stop_service);
  }

  co_return error_response(id, error_code::UNKNOWN_METHOD, "Unknown method: " + request.method);
}

}  // namespace helper
