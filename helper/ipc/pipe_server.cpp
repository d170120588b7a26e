#include "ipc/pipe_server.hpp"

#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "ipc/admission.hpp"
#include "service/hub/hub.hpp"

namespace helper {
namespace {

constexpr auto kPipeRetryDelay = std::chrono::milliseconds(100);
constexpr DWORD kPipeBufferSize = 65536;
// Local System, Administrators, authenticated and interactive users may read
// and write; nobody else has any access. Protected, so nothing is inherited.
constexpr wchar_t kPipeSecurity[] = L"D:P(A;;GRGW;;;SY)(A;;GRGW;;;BA)(A;;GRGW;;;AU)(A;;GRGW;;;IU)";

struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

Result<SecurityDescriptor> build_security_descriptor() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, &descriptor, nullptr))
    return Failure{os_error_text(GetLastError())};
  return SecurityDescriptor(descriptor);
}

// A new instance registered with the connections' completion port.
Result<asio::windows::stream_handle> create_instance(asio::io_context& connections, const std::wstring& name,
                                                     SECURITY_ATTRIBUTES& security, bool first) {
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  const HANDLE handle = CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES,
                                         kPipeBufferSize, kPipeBufferSize, 0, &security);
  if (handle == INVALID_HANDLE_VALUE) return Failure{os_error_text(GetLastError())};
  asio::windows::stream_handle pipe(connections);
  std::error_code error;
  pipe.assign(handle, error);
  if (error) {
    CloseHandle(handle);
    return Failure{os_error_text(error)};
  }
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

}  // namespace

asio::awaitable<Failure> run_pipe_server(asio::io_context& connections, DispatchServices services) {
  const std::wstring name = utf8_to_wide(pipe_name());
  auto descriptor = build_security_descriptor();
  if (!descriptor) co_return Failure{descriptor.error()};
  SECURITY_ATTRIBUTES security{};
  security.nLength = sizeof(security);
  security.lpSecurityDescriptor = descriptor.value().get();
  security.bInheritHandle = FALSE;

  bool first_instance = true;
  for (;;) {
    auto created = create_instance(connections, name, security, first_instance);
    if (!created) {
      if (first_instance) co_return Failure{created.error()};
      log_message("Failed to create pipe instance: " + created.error());
      co_await pause();
      continue;
    }
    first_instance = false;
    asio::windows::stream_handle pipe = std::move(created).value();

    std::error_code error;
    co_await async_connect_client(pipe, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      log_message("IPC connect error: " + os_error_text(error));
      co_await pause();
      continue;  // the instance closes here
    }
    auto connection = handle_connection(std::move(pipe), [](asio::windows::stream_handle& client) {
      return is_authorized_client(client);
    }, services);
    asio::co_spawn(connections, std::move(connection), asio::detached);
  }
}

}  // namespace helper
