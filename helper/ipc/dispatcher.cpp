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

// "30 seconds", "250 milliseconds": a deadline as messages name it.
std::string duration_text(std::chrono::steady_clock::duration duration) {
  using namespace std::chrono;
  if (duration % seconds(1) == duration.zero()) return std::to_string(duration_cast<seconds>(duration).count()) + " seconds";
  return std::to_string(duration_cast<milliseconds>(duration).count()) + " milliseconds";
}

// Runs `work` on one of `threads` and yields its outcome on the calling
// coroutine's executor. A task that ends by an exception, or that no thread
// could be started for, fails with "blocking task `<name>` failed: <what>";
// a full queue fails at once with BLOCKING_QUEUE_FULL. When `deadline`
// passes first, it fails with "Operation <name> did not finish within
// <deadline>" and leaves running work to end in the background; work still
// waiting for a thread then never starts.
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

using Work = std::function<Result<void>()>;

std::string receipt(std::string_view method, const std::string& id) {
  return "Received " + std::string(method) + " request [" + id + "]";
}

Result<BegunWork> start_work(CoreOperations& core, std::string& body, const ClientRef& client) {
  // The body is not needed after this: its buffer becomes the path's.
  auto params = decode_start_params_in_place(std::move(body));
  if (!params) return std::move(params).failure();
  return BegunWork{std::nullopt,
                   Work([&core, params = std::move(params).value(), client] { return core.start(params, *client); })};
}

// Most stops end on the connection's thread: a blocking thread's start and
// end would cost more than the stop itself.
Result<BegunWork> stop_work(CoreOperations& core, std::string&, const ClientRef& client) {
  return core.begin_stop(client);
}

Result<BegunWork> priority_work(CoreOperations& core, std::string& body, const ClientRef& client) {
  auto params = decode_params<PriorityParams>(body);
  if (!params) return std::move(params).failure();
  return BegunWork{std::nullopt, Work([&core, params = std::move(params).value(), client] {
                     return core.set_priority(params, *client);
                   })};
}

enum class Lane { operations, stops };

// The operations that block: each runs on its lane as a task named after its
// method, and its outcome becomes the response with its failure code.
struct BlockingOperation {
  std::string_view method;
  Lane lane;
  std::string_view failure_code;
  // Whether its receipt is logged, before the body is looked at.
  bool logs_receipt;
  // The work for a request's body, begun where that costs nothing, or why
  // the body is refused; it may take the body's buffer.
  Result<BegunWork> (*begin)(CoreOperations& core, std::string& body, const ClientRef& client);
};

// A stop waits for the old core to end, and for any start or stop that holds
// the core slot: that wait belongs on blocking threads, never on the threads
// that serve every other connection; and on its own lane, so that queued
// starts never hold it up.
constexpr BlockingOperation kBlockingOperations[] = {
    {method::CORE_START, Lane::operations, error_code::CORE_START_FAILED, true, start_work},
    {method::CORE_STOP, Lane::stops, error_code::CORE_STOP_FAILED, false, stop_work},
    {method::PROCESS_SET_PRIORITY, Lane::operations, error_code::PROCESS_PRIORITY_FAILED, false, priority_work},
};

// The operation begun; an exception in that part fails it as one in the
// blocking part would.
Result<BegunWork> begin_caught(const BlockingOperation& operation, CoreOperations& core, std::string& body,
                               const ClientRef& client) {
  Result<BegunWork> begun = Failure{""};
  Result<void> caught = run_caught(std::string(operation.method), [&] {
    begun = operation.begin(core, body, client);
    return success();
  });
  if (!caught) return BegunWork{std::move(caught), {}};
  return begun;
}

}  // namespace

Dispatcher::Dispatcher(RequestAuthenticator& authenticator, CoreOperations& core, ServiceLog& log,
                       BlockingLanes lanes, std::function<void()> stop_service,
                       std::chrono::steady_clock::duration operation_deadline)
    : authenticator_(authenticator),
      core_(core),
      log_(log),
      lanes_(lanes),
      stop_service_(std::move(stop_service)),
      operation_deadline_(operation_deadline) {}

asio::awaitable<Dispatched> Dispatcher::dispatch(HelperRequest request, ClientRef client) const {
  const std::string& id = request.id;
  if (request.version != PROTOCOL_VERSION)
    co_return error_response(id, error_code::UNSUPPORTED_VERSION, "Unsupported helper protocol version");
  if (AuthVerdict verdict = authenticator_.verify(request); !verdict.accepted) {
    if (verdict.log_detail) log_.append(std::move(*verdict.log_detail));
    log_.append("Authentication failed");
    co_return error_response(id, error_code::UNAUTHORIZED, "Unauthorized helper request");
  }

  const std::string_view name = request.method;
  for (const BlockingOperation& operation : kBlockingOperations) {
    if (name != operation.method) continue;
    if (operation.logs_receipt) log_.append(receipt(operation.method, id));
    auto begun = begin_caught(operation, core_, request.body, client);
    if (!begun) co_return invalid_body(id, begun.error());
    if (begun->outcome) co_return response_from_outcome(id, std::move(*begun->outcome), operation.failure_code);
    Work work = std::move(begun->rest);
    BlockingThreads& lane = operation.lane == Lane::stops ? lanes_.stops : lanes_.operations;
    Result<void> outcome = co_await run_blocking(lane, operation.method, std::move(work), operation_deadline_);
    co_return response_from_outcome(id, std::move(outcome), operation.failure_code);
  }

  if (name == method::HELPER_PING) co_return ok_response(id, core_.expected_core_digest());
  if (name == method::HELPER_LOGS) {
    const std::function<bool(const ClientPrincipal&)> session_alive = [&core = core_](const ClientPrincipal& owner) {
      return core.owner_session_alive(owner);
    };
    co_return ok_response(id, readable_log(log_, client->principal, session_alive));
  }

  if (name == method::HELPER_STOP_SERVICE) {
    log_.append(receipt(method::HELPER_STOP_SERVICE, id));
    // The check waits for the core slot, which a stop may hold for long.
    Work check = [&core = core_, client] { return core.authorize_stop_service(*client); };
    Result<void> allowed = co_await run_blocking(lanes_.stops, method::HELPER_STOP_SERVICE, std::move(check),
                                                 operation_deadline_);
    if (!allowed) co_return error_response(id, error_code::UNAUTHORIZED, allowed.error());
    co_return Dispatched(ok_response(id, std::monostate{}), stop_service_);
  }

  co_return error_response(id, error_code::UNKNOWN_METHOD, "Unknown method: " + request.method);
}

}  // namespace helper
