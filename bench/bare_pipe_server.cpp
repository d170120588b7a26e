// Baseline of rows 5 and 7: a bare pipe server of the helper's shape. One
// request frame in, one fixed response frame out (by default of the helper's
// ping size), the connection closed; the next instance is created before the
// loop waits again. No admission, no decoding, no signature, no log.
//   bare_pipe_server.exe PIPE_NAME [RESPONSE_BYTES]
// Runs until it is ended (the benchmark keeps it in a kill-on-close job).
#include <windows.h>

#include <array>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>

#include "protocol/frame.hpp"

namespace {

// The helper's answer to a ping from the benchmark client, byte for byte in
// length: a 12-character id and a 64-digit digest.
const std::string kPingResponse =
    R"({"version":1,"id":"bench-000000","ok":true,"data":")" + std::string(64, 'a') + R"(","error":null})";

// The ping's answer cut or padded with JSON white space to `size` bytes.
std::string response_of_size(std::size_t size) {
  std::string response = kPingResponse;
  response.resize(size, ' ');
  return response;
}

asio::awaitable<void> serve(asio::windows::stream_handle pipe, const std::string& response_frame) {
  helper::FrameHeader header{};
  std::error_code error;
  co_await asio::async_read(pipe, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  const std::uint32_t length = helper::decode_frame_header(header);
  if (length > helper::MAX_FRAME_LEN) co_return;
  std::string body(length, '\0');
  if (length != 0) {
    co_await asio::async_read(pipe, asio::buffer(body.data(), body.size()),
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
  co_await asio::async_write(pipe, asio::buffer(response_frame), asio::redirect_error(asio::use_awaitable, error));
}

template <class Token>
auto async_connect_client(asio::windows::stream_handle& pipe, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&pipe](auto handler) {
        asio::windows::overlapped_ptr overlapped(
            pipe.get_executor(),
            [handler = std::move(handler)](std::error_code error, std::size_t) mutable { std::move(handler)(error); });
        const BOOL connected = ConnectNamedPipe(pipe.native_handle(), overlapped.get());
        const DWORD last_error = connected ? ERROR_SUCCESS : GetLastError();
        if (connected || last_error == ERROR_IO_PENDING) {
          overlapped.release();
        } else if (last_error == ERROR_PIPE_CONNECTED || last_error == ERROR_NO_DATA) {
          overlapped.complete(std::error_code(), 0);
        } else {
          overlapped.complete(std::error_code(static_cast<int>(last_error), asio::error::get_system_category()), 0);
        }
      },
      token);
}

asio::awaitable<void> accept_loop(asio::io_context& connections, std::wstring name, const std::string& response_frame) {
  for (;;) {
    const HANDLE handle = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                           PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "bare_pipe_server: CreateNamedPipeW failed: %lu\n", GetLastError());
      co_return;
    }
    asio::windows::stream_handle pipe(connections, handle);
    std::error_code error;
    co_await async_connect_client(pipe, asio::redirect_error(asio::use_awaitable, error));
    if (error) continue;
    asio::co_spawn(connections, serve(std::move(pipe), response_frame), asio::detached);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: bare_pipe_server PIPE_NAME [RESPONSE_BYTES]\n", stderr);
    return 2;
  }
  const std::size_t response_bytes = argc == 3 ? std::wcstoul(argv[2], nullptr, 10) : kPingResponse.size();
  auto response_frame = helper::encode_frame(response_of_size(response_bytes));
  if (!response_frame) {
    std::fputs("bare_pipe_server: the response is larger than a frame\n", stderr);
    return 2;
  }
  // As many connection threads as the helper runs by default.
  const auto workers = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  asio::io_context connections(workers);
  auto keep_running = asio::make_work_guard(connections);
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) threads.emplace_back([&connections] { connections.run(); });

  asio::io_context driver(1);
  asio::co_spawn(driver, accept_loop(connections, argv[1], response_frame.value()), asio::detached);
  driver.run();  // returns only when the pipe cannot be created
  keep_running.reset();
  connections.stop();
  for (auto& thread : threads) thread.join();
  return 1;
}
