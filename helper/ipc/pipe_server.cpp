#include "ipc/pipe_server.hpp"

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "ipc/connection.hpp"
#include "win32/owners.hpp"

namespace helper {
namespace {

constexpr auto kPipeRetryDelay = std::chrono::milliseconds(100);
// Connections reading their request at most at once; a client that connects
// while this many are reading is closed at once.
constexpr std::size_t kMaxReadingConnections = 64;
constexpr DWORD kPipeBufferSize = 65536;
// Local System and Administrators may read and write; authenticated and
// interactive users may read and write data (0x12019b: generic read and write
// without FILE_CREATE_PIPE_INSTANCE), so that they cannot add instances of
// the helper's name and answer its clients in its place. Nobody else has any
// access. Protected, so nothing is inherited.
constexpr wchar_t kPipeSecurity[] =
    L"D:P(A;;GRGW;;;SY)(A;;GRGW;;;BA)(A;;0x0012019b;;;AU)(A;;0x0012019b;;;IU)";

Result<win32::UniqueLocal<>> build_security_descriptor() {
  win32::UniqueLocal<> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, descriptor.put(), nullptr))
    return Failure::last_os_error();
  return descriptor;
}

// ConnectNamedPipe as an asynchronous operation. A client that connected
// before the call, or connected and left already, counts as connected.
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
          overlapped.release();  // the completion port reports the outcome
        } else if (last_error == ERROR_PIPE_CONNECTED || last_error == ERROR_NO_DATA) {
          overlapped.complete(std::error_code(), 0);
        } else {
          overlapped.complete(std::error_code(static_cast<int>(last_error), asio::error::get_system_category()), 0);
        }
      },
      token);
}

// The timer is made only when a pause is due: an I/O context starts a thread
// of its own for timers when its first timer is made, and a healthy server
// never pauses.
asio::awaitable<void> pause() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kPipeRetryDelay);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Counts the connections in their reading phase. A ticket is held from the
// hand-over until the request has been read.
class ReadingGate {
 public:
  std::shared_ptr<void> enter() {
    count_->fetch_add(1);
    return std::shared_ptr<void>(nullptr, [count = count_](void*) { count->fetch_sub(1); });
  }
  bool full() const { return count_->load() >= kMaxReadingConnections; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

PipeServer::PipeServer(asio::io_context& connections, std::wstring name, win32::UniqueLocal<> descriptor)
    : connections_(&connections), name_(std::move(name)), descriptor_(std::move(descriptor)), listening_(connections) {}

Result<PipeServer> PipeServer::open(asio::io_context& connections, const std::string& pipe_name) {
  auto descriptor = build_security_descriptor();
  if (!descriptor) return std::move(descriptor).failure();
  PipeServer server(connections, utf8_to_wide(pipe_name), std::move(descriptor).value());
  auto first = server.create_instance(true);
  if (!first) return std::move(first).failure();
  server.listening_ = std::move(first).value();
  return server;
}

// A new instance registered with the connections' completion port.
Result<asio::windows::stream_handle> PipeServer::create_instance(bool first) {
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof(security);
  security.lpSecurityDescriptor = descriptor_.get();
  security.bInheritHandle = FALSE;
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  win32::UniqueFile handle(CreateNamedPipeW(name_.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES,
                                            kPipeBufferSize, kPipeBufferSize, 0, &security));
  if (!handle) return Failure::last_os_error();
  asio::windows::stream_handle pipe(*connections_);
  std::error_code error;
  pipe.assign(handle.get(), error);
  if (error) return Failure{os_error_text(error)};
  handle.release();  // the stream owns it now
  return pipe;
}

asio::awaitable<Failure> PipeServer::serve(const Admission& admission, const Dispatcher& dispatcher) {
  ServiceLog& log = dispatcher.log();
  ReadingGate reading;
  bool refusal_logged = false;
  for (;;) {
    std::error_code error;
    co_await async_connect_client(listening_, asio::redirect_error(asio::use_awaitable, error));
    auto next = create_instance(false);
    if (!next) co_return Failure{"Failed to create pipe instance: " + next.error()};
    asio::windows::stream_handle pipe = std::exchange(listening_, std::move(next).value());

    if (error) {
      log.append("IPC connect error: " + os_error_text(error));
      std::error_code ignored;
      pipe.close(ignored);
      co_await pause();
      continue;
    }
    if (reading.full()) {
      // Closed at once rather than waited for: the loop must go on offering
      // an instance whatever silent clients do. Logged once while the cap
      // stays reached, so that a flood cannot push the log out.
      if (!refusal_logged)
        log.append("Refused pipe clients: " + std::to_string(kMaxReadingConnections) +
                   " connections are still reading their request");
      refusal_logged = true;
      continue;  // the instance closes here
    }
    refusal_logged = false;
    ConnectionLimits limits;
    limits.reading_ticket = reading.enter();
    auto connection = handle_connection(std::move(pipe), [&admission](asio::windows::stream_handle& client) {
      return admission.admit(client.native_handle());
    }, dispatcher, std::move(limits));
    // A strand per connection: its deadline's timer and its reads never run
    // at the same time.
    asio::co_spawn(asio::make_strand(*connections_), std::move(connection), asio::detached);
  }
}

}  // namespace helper
