#pragma once
// One connection from admission to its single response, and the routing of a
// decoded request to its operation.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "ipc/frame.hpp"
#include "log/service_log.hpp"
#include "rpc/records.hpp"

namespace helper {

namespace method {
inline constexpr std::string_view CORE_START = "core.start";
inline constexpr std::string_view CORE_STOP = "core.stop";
inline constexpr std::string_view PROCESS_SET_PRIORITY = "process.set_priority";
inline constexpr std::string_view HELPER_PING = "helper.ping";
inline constexpr std::string_view HELPER_LOGS = "helper.logs";
inline constexpr std::string_view HELPER_STOP_SERVICE = "helper.stop_service";
}  // namespace method

// Everything dispatch reaches outside itself. The service fills it with the
// real operations, key slot and stop thread; tests with fakes.
struct DispatchServices {
  std::function<bool(const HelperRequest&)> verify_auth;
  std::function<std::string(const StartParams&)> start_core;
  std::function<std::string()> stop_core;
  std::function<std::string(const PriorityParams&)> set_process_priority;
  std::function<std::string()> expected_core_digest;
  // Starts the delayed stop of the core and the process; returns at once.
  std::function<void()> stop_service;
  // Where start_core and set_process_priority run.
  asio::any_io_executor blocking;
  ServiceLog* log = nullptr;
};

// Never fails: every outcome is a response.
asio::awaitable<HelperResponse> dispatch(HelperRequest request, const DispatchServices& services);

// Runs `work` on `pool` and yields its outcome. A task that ends by an
// exception yields "blocking task `<name>` failed: <what>" instead.
asio::awaitable<std::string> run_blocking(asio::any_io_executor pool, std::string_view task_name,
                                          std::function<std::string()> work);

// How long a client has to deliver its whole request frame once admitted,
// and to take the response once written: a healthy client needs
// milliseconds, and a silent or trickling one must not hold its task forever.
inline constexpr std::chrono::seconds CONNECTION_DEADLINE{10};

struct ConnectionLimits {
  std::chrono::steady_clock::duration deadline = CONNECTION_DEADLINE;
  // Dropped as soon as the request frame has been read or reading ended:
  // the accept loop counts the connections that are still reading.
  std::shared_ptr<void> reading_ticket;
};

// Cancels the stream's pending operations when the time is up. Runs on the
// connection's strand, so the timer's handler never meets the coroutine
// half-way, and it does nothing once the guard is gone.
template <class Stream>
class StreamDeadline {
 public:
  StreamDeadline(const asio::any_io_executor& executor, Stream& stream, std::chrono::steady_clock::duration after)
      : timer_(executor, after), state_(std::make_shared<State>()) {
    timer_.async_wait([&stream, state = state_](std::error_code error) {
      if (error || !state->armed) return;
      state->expired = true;
      std::error_code ignored;
      stream.cancel(ignored);
    });
  }
  ~StreamDeadline() {
    state_->armed = false;
    timer_.cancel();
  }
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

inline std::string whole_seconds(std::chrono::steady_clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Serves one connected stream: the admission check, one request frame, at
// most one response frame. The stream closes when the task ends. Run it on a
// strand: the deadline cancels the stream from a timer.
template <class Stream, class Admission>
asio::awaitable<void> handle_connection(Stream stream, Admission is_authorized, DispatchServices services,
                                        ConnectionLimits limits = {}) {
  if (!is_authorized(stream)) {
    services.log->append("Rejected unauthorized pipe client process");
    co_return;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  FrameRead frame;
  {
    const StreamDeadline<Stream> deadline(executor, stream, limits.deadline);
    frame = co_await read_frame(stream);
    if (deadline.expired() && frame.kind != FrameRead::Kind::Text) {
      services.log->append("IPC connection error: no complete request within " +
                           whole_seconds(limits.deadline) + " seconds");
      co_return;
    }
  }
  limits.reading_ticket.reset();
  if (frame.kind == FrameRead::Kind::EndOfStream) co_return;
  if (frame.kind == FrameRead::Kind::Failed) {
    services.log->append("IPC connection error: " + frame.error);
    co_return;
  }
  // No temporaries with destructors inside co_await expressions: GCC 12
  // destroys some of them twice.
  HelperResponse response;
  auto request = decode_request(frame.text);
  if (request) {
    HelperRequest decoded = std::move(request).value();
    response = co_await dispatch(std::move(decoded), services);
  } else {
    response = error_response(std::string(), error_code::INVALID_REQUEST, request.error());
  }
  const std::string encoded = encode_response(response);
  const StreamDeadline<Stream> deadline(executor, stream, limits.deadline);
  const FrameWrite written = co_await write_frame(stream, encoded);
  if (!written.ok && deadline.expired()) {
    services.log->append("IPC connection error: response not taken within " + whole_seconds(limits.deadline) +
                         " seconds");
  } else if (!written.ok) {
    services.log->append("IPC connection error: " + written.error);
  }
}

}  // namespace helper
