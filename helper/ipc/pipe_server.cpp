#include "ipc/pipe_server.hpp"

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <memory>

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
constexpr DWORD kPipeBufferSize = 65536;
// Local System and Administrators may read and write; authenticated and
// interactive users may read and write data (0x12019b: generic read and write
// without FILE_CREATE_PIPE_INSTANCE), so that they cannot add instances of
// the helper's name and answer its clients in its place. Nobody else has any
// access. Protected, so nothing is inherited.
constexpr wchar_t kPipeSecurity[] =
    L"D:P(A;;GRGW;;;SY)(A;;GRGW;;;BA)(A;;0x0012019b;;;AU)(A;;0x0012019b;;;IU)";

// Connections that are admitted or still reading their request. Beyond this
// the accept loop waits before it offers the next instance: clients that go
// quiet cost a task and their bytes each, and this bounds both.
constexpr std::size_t kMaxReadingConnections = 64;
constexpr auto kReadingRoomPoll = std::chrono::milliseconds(20);

Result<win32::UniqueLocal<>> build_security_descriptor() {
  win32::UniqueLocal<> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, descriptor.put(), nullptr))
    return Failure::last_os_error();
  return descriptor;
}

// A new instance registered with the connections' completion port.
Result<asio::windows::stream_handle> create_instance(asio::io_context& connections, const std::wstring& name,
                                                     SECURITY_ATTRIBUTES& security, bool first) {
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  win32::UniqueFile handle(CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES,
                                            kPipeBufferSize, kPipeBufferSize, 0, &security));
  if (!handle) return Failure::last_os_error();
  asio::windows::stream_handle pipe(connections);
  std::error_code error;
  pipe.assign(handle.get(), error);
  if (error) return Failure{os_error_text(error)};
  handle.release();  // the stream owns it now
  return pipe;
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
// hand-over until the request has been read; the accept loop waits for room.
class ReadingGate {
 public:
  std::shared_ptr<void> enter() {
    count_->fetch_add(1);
    return std::shared_ptr<void>(nullptr, [count = count_](void*) { count->fetch_sub(1); });
  }
  // Polls only while the limit is reached, which a healthy service never is.
  asio::awaitable<void> wait_for_room() {
    if (count_->load() < kMaxReadingConnections) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (count_->load() >= kMaxReadingConnections) {
      timer.expires_after(kReadingRoomPoll);
      std::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

asio::awaitable<Failure> run_pipe_server(asio::io_context& connections, std::string pipe_name, Admission admission,
                                         DispatchServices services) {
  const std::wstring name = utf8_to_wide(pipe_name);
  auto descriptor = build_security_descriptor();
  if (!descriptor) co_return Failure{descriptor.error()};
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof(security);
  security.lpSecurityDescriptor = descriptor.value().get();
  security.bInheritHandle = FALSE;

  ReadingGate reading;
  bool first_instance = true;
  for (;;) {
    co_await reading.wait_for_room();
    auto created = create_instance(connections, name, security, first_instance);
    if (!created) {
      if (first_instance) co_return Failure{created.error()};
      services.log->append("Failed to create pipe instance: " + created.error());
      co_await pause();
      continue;
    }
    first_instance = false;
    asio::windows::stream_handle pipe = std::move(created).value();

    std::error_code error;
    co_await async_connect_client(pipe, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      services.log->append("IPC connect error: " + os_error_text(error));
      co_await pause();
      continue;  // the instance closes here
    }
    ConnectionLimits limits;
    limits.reading_ticket = reading.enter();
    auto connection = handle_connection(std::move(pipe), [admission](asio::windows::stream_handle& client) {
      return admission.admit(client.native_handle());
    }, services, std::move(limits));
    // A strand per connection: its deadline's timer and its reads never run
    // at the same time.
    asio::co_spawn(asio::make_strand(connections), std::move(connection), asio::detached);
  }
}

}  // namespace helper
