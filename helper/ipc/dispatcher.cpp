#include "ipc/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/ownership.hpp"
#include "protocol/methods.hpp"

namespace helper {
namespace {

HelperResponse invalid_body(const std::string& id, const std::string& description) {
  return error_response(id, error_code::INVALID_BODY, description);
}

// A coroutine's completion handler with the executor it resumes on, raced
// between the job's end and the deadline: whichever comes first answers,
// once. The work guard keeps that executor's context running while the job
// is away.
template <class Handler, class Executor>
struct Completion {
  Completion(Handler handler, Executor executor)
      : handler(std::move(handler)), executor(executor), work(asio::make_work_guard(executor)), deadline(executor) {}
  // True for the one caller that may resume the coroutine.
  bool claim() { return !answered.exchange(true); }

  Handler handler;
  Executor executor;
  asio::executor_work_guard<Executor> work;
  asio::steady_timer deadline;
  std::atomic<bool> answered{false};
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

std::string duration_text(std::chrono::steady_clock::duration duration) {
  using namespace std::chrono;
  if (duration % seconds(1) == duration.zero()) return std::to_string(duration_cast<seconds>(duration).count()) + " seconds";
  return std::to_string(duration_cast<milliseconds>(duration).count()) + " milliseconds";
}

asio::awaitable<Result<void>> run_blocking(BlockingThreads& threads, std::string_view task_name,
                                           std::function<Result<void>()> work,
                                           std::chrono::steady_clock::duration deadline) {
  // Temporaries inside a co_await expression are kept out of it on purpose:
  // GCC 12 destroys some of them twice.
  auto initiate = [&threads, name = std::string(task_name), work = std::move(work), deadline](auto handler) mutable {
    // The handler resumes this coroutine: it must run on the coroutine's own
    // executor, never on the blocking thread. The shared pointer makes the
    // job copyable, as std::function wants.
    auto executor = asio::get_associated_executor(handler);
    using State = Completion<decltype(handler), std::decay_t<decltype(executor)>>;
    auto state = std::make_shared<State>(std::move(handler), executor);
    auto answer = [](const std::shared_ptr<State>& state, Result<void> outcome) {
      asio::post(state->executor, [state, outcome = std::move(outcome)]() mutable {
        if (!state->claim()) return;  // the deadline answered already
        state->deadline.cancel();
        std::move(state->handler)(std::move(outcome));
      });
    };
    // The work may hang in the system; the connection must not hang with it.
    // Armed before the job can end, so that its end always finds the timer
    // waiting and cancels it.
    state->deadline.expires_after(deadline);
    state->deadline.async_wait([state, name, deadline](std::error_code error) {
      if (error || !state->claim()) return;
      std::move(state->handler)(
          Result<void>(Failure{"Operation " + name + " did not finish within " + duration_text(deadline)}));
    });
    auto queued = threads.run([state, name, work = std::move(work), answer] {
      // Past the deadline while still waiting: the client was told it did not
      // happen, so it must not happen after all.
      if (state->answered.load()) return;
      answer(state, run_caught(name, work));
    });
    if (!queued) {
      // A full queue is the client's answer as it is; anything else names
      // the task.
      Result<void> failed(Failure{queued.error() == BLOCKING_QUEUE_FULL
                                      ? queued.error()
                                      : "blocking task `" + name + "` failed: " + queued.error()});
      answer(state, std::move(failed));
    }
  };
  Result<void> outcome =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(std::move(initiate), asio::use_awaitable);
  co_return outcome;
}

asio::awaitable<Dispatched> dispatch(HelperRequest request, ClientRef client, const DispatchServices& services) {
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
    // holds the core slot: that wait belongs on blocking threads, never on
    // the threads that serve every other connection; and on its own lane,
    // so that queued starts never hold it up.
    std::function<Result<void>()> work = [stop = services.stop_core, client] { return stop(*client); };
    Result<void> outcome = co_await run_blocking(*services.stopping, method::CORE_STOP, std::move(work),
                                                 services.operation_deadline);
    co_return response_from_outcome(id, std::move(outcome), error_code::CORE_STOP_FAILED);
  }

  if (name == method::CORE_START) {
    services.log->append("Received core.start request [" + id + "]");
    auto params = decode_params<StartParams>(request.body);
    if (!params) co_return invalid_body(id, params.error());
    std::function<Result<void>()> work = [start = services.start_core, params = std::move(params).value(), client] {
      return start(params, *client);
    };
    Result<void> outcome = co_await run_blocking(*services.blocking, method::CORE_START, std::move(work),
                                                 services.operation_deadline);
    co_return response_from_outcome(id, std::move(outcome), error_code::CORE_START_FAILED);
  }

  if (name == method::PROCESS_SET_PRIORITY) {
    auto params = decode_params<PriorityParams>(request.body);
    if (!params) co_return invalid_body(id, params.error());
    std::function<Result<void>()> work = [set = services.set_process_priority, params = std::move(params).value(),
                                          client] { return set(params, *client); };
    Result<void> outcome = co_await run_blocking(*services.blocking, method::PROCESS_SET_PRIORITY, std::move(work),
                                                 services.operation_deadline);
    co_return response_from_outcome(id, std::move(outcome), error_code::PROCESS_PRIORITY_FAILED);
  }

  if (name == method::HELPER_PING) co_return ok_response(id, services.expected_core_digest());
  if (name == method::HELPER_LOGS)
    co_return ok_response(id, readable_log(*services.log, client->principal, services.owner_session_alive));

  if (name == method::HELPER_STOP_SERVICE) {
    services.log->append("Received helper.stop_service request [" + id + "]");
    // The check waits for the core slot, which a stop may hold for long.
    std::function<Result<void>()> check = [may = services.may_stop_service, client] { return may(*client); };
    Result<void> allowed = co_await run_blocking(*services.stopping, method::HELPER_STOP_SERVICE, std::move(check),
                                                 services.operation_deadline);
    if (!allowed) co_return error_response(id, error_code::UNAUTHORIZED, allowed.error());
    co_return Dispatched(ok_response(id, std::monostate{}), services.stop_service);
  }

  co_return error_response(id, error_code::UNKNOWN_METHOD, "Unknown method: " + request.method);
}

}  // namespace helper
