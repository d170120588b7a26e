#include "ipc/dispatcher.hpp"

#include <exception>
#include <memory>
#include <type_traits>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/methods.hpp"

namespace helper {
namespace {

HelperResponse invalid_body(const std::string& id, const std::string& description) {
  return error_response(id, error_code::INVALID_BODY, description);
}

// A coroutine's completion handler with the executor it resumes on; the work
// guard keeps that executor's context running while the job is away.
template <class Handler, class Executor>
struct Completion {
  Completion(Handler handler, Executor executor)
      : handler(std::move(handler)), executor(executor), work(asio::make_work_guard(executor)) {}
  Handler handler;
  Executor executor;
  asio::executor_work_guard<Executor> work;
};

// The outcome of `work`, or the failure that names the task when it throws.
Result<void> run_caught(const std::string& task_name, const std::function<Result<void>()>& work) {
  std::string failure = "blocking task `" + task_name + "` failed";
  try {
    return work();
  } catch (const std::exception& error) {
    failure += ": ";
    failure += error.what();
  } catch (...) {
  }
  return Failure{std::move(failure)};
}

}  // namespace

asio::awaitable<Result<void>> run_blocking(BlockingThreads& threads, std::string_view task_name,
                                           std::function<Result<void>()> work) {
  // Temporaries inside a co_await expression are kept out of it on purpose:
  // GCC 12 destroys some of them twice.
  auto initiate = [&threads, name = std::string(task_name), work = std::move(work)](auto handler) mutable {
    // The handler resumes this coroutine: it must run on the coroutine's own
    // executor, never on the blocking thread. The shared pointer makes the
    // job copyable, as std::function wants.
    auto executor = asio::get_associated_executor(handler);
    auto state = std::make_shared<Completion<decltype(handler), std::decay_t<decltype(executor)>>>(std::move(handler), executor);
    auto queued = threads.run([state, name, work = std::move(work)] {
      Result<void> outcome = run_caught(name, work);
      asio::post(state->executor, [state, outcome = std::move(outcome)]() mutable {
        std::move(state->handler)(std::move(outcome));
      });
    });
    if (!queued) {
      Result<void> failed(Failure{"blocking task `" + name + "` failed: " + queued.error()});
      asio::post(state->executor, [state, failed = std::move(failed)]() mutable {
        std::move(state->handler)(std::move(failed));
      });
    }
  };
  Result<void> outcome =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(std::move(initiate), asio::use_awaitable);
  co_return outcome;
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
    Result<void> outcome = co_await run_blocking(*services.blocking, method::CORE_STOP, std::move(work));
    co_return response_from_outcome(id, std::move(outcome), error_code::CORE_STOP_FAILED);
  }

  if (name == method::CORE_START) {
    services.log->append("Received core.start request [" + id + "]");
    auto params = decode_params<StartParams>(request.body);
    if (!params) co_return invalid_body(id, params.error());
    std::function<Result<void>()> work = [start = services.start_core, params = std::move(params).value()] {
      return start(params);
    };
    Result<void> outcome = co_await run_blocking(*services.blocking, method::CORE_START, std::move(work));
    co_return response_from_outcome(id, std::move(outcome), error_code::CORE_START_FAILED);
  }

  if (name == method::PROCESS_SET_PRIORITY) {
    auto params = decode_params<PriorityParams>(request.body);
    if (!params) co_return invalid_body(id, params.error());
    std::function<Result<void>()> work = [set = services.set_process_priority, params = std::move(params).value()] {
      return set(params);
    };
    Result<void> outcome = co_await run_blocking(*services.blocking, method::PROCESS_SET_PRIORITY, std::move(work));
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
