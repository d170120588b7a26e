#pragma once
// One connection from admission to its single response.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "ipc/admission.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/frame_stream.hpp"

namespace helper {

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

// GCC 12 takes this coroutine's frame, made and freed by the same
// awaitable_frame_base operators, for a mismatched new and delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Serves one connected stream: the admission check, one request frame, at
// most one response frame. The stream closes when the task ends. Run it on a
// strand: the deadline cancels the stream from a timer.
//
// `admit(stream)` yields the client's identity, or why the client is not
// admitted (its refusal_detail); the identity goes with the request to every
// operation.
template <class Stream, class Admit>
asio::awaitable<void> handle_connection(Stream stream, Admit admit, const Dispatcher& dispatcher,
                                        ConnectionLimits limits = {}) {
  ServiceLog& log = dispatcher.log();
  const Result<ClientRef> admitted = admit(stream);
  if (!admitted) {
    // Counted, not appended: refused clients can come faster than anything
    // else is logged, and must not push the rest of the log out.
    log.append_counted(REJECTED_CLIENT, admitted.error());
    co_return;
  }
  const ClientRef client = admitted.value();
  // Only the two deadline messages need the text.
  const auto deadline_seconds = [&limits] {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.deadline).count());
  };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Result<std::optional<std::string>> frame(std::optional<std::string>{});
  {
    const StreamDeadline<Stream> deadline(executor, stream, limits.deadline);
    frame = co_await read_frame(stream);
    if (deadline.expired() && !(frame && *frame)) {
      log.append("IPC connection error: no complete request within " + deadline_seconds() + " seconds");
      co_return;
    }
  }
  limits.reading_ticket.reset();
  if (!frame) {
    log.append("IPC connection error: " + frame.error());
    co_return;
  }
  if (!*frame) co_return;  // the client left without a request
  // No temporaries with destructors inside co_await expressions: GCC 12
  // destroys some of them twice.
  Dispatched dispatched;
  // Decoded over the frame's own buffer: the body keeps it.
  auto request = decode_request_in_place(std::move(**frame));
  if (request) {
    HelperRequest decoded = std::move(request).value();
    dispatched = co_await dispatcher.dispatch(std::move(decoded), client);
  } else {
    dispatched.response = error_response(std::string(), error_code::INVALID_REQUEST, request.error());
  }
  const std::string encoded = encode_response(dispatched.response);
  const StreamDeadline<Stream> deadline(executor, stream, limits.deadline);
  const Result<void> written = co_await write_frame(stream, encoded);
  if (!written && deadline.expired()) {
    log.append("IPC connection error: response not taken within " + deadline_seconds() + " seconds");
  } else if (!written) {
    log.append("IPC connection error: " + written.error());
  }
  if (dispatched.after_response) dispatched.after_response();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace helper
