#pragma once
// One connection from admission to its single response, and the routing of a
// decoded request to its operation.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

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

// Serves one connected stream: the admission check, one request frame, at
// most one response frame. The stream closes when the task ends.
template <class Stream, class Admission>
asio::awaitable<void> handle_connection(Stream stream, Admission is_authorized, DispatchServices services) {
  if (!is_authorized(stream)) {
    services.log->append("Rejected unauthorized pipe client process");
    co_return;
  }
  FrameRead frame = co_await read_frame(stream);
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
  const FrameWrite written = co_await write_frame(stream, encoded);
  if (!written.ok) services.log->append("IPC connection error: " + written.error);
}

}  // namespace helper
