#pragma once
// The client side of the helper's pipe, for helperctl, the desktop
// application (through the DLL beside it), the test suites and the
// benchmarks. Every wait is bounded: a helper that does not answer, or a
// stranger holding the pipe's name, becomes a failure within the time given,
// never a hang. One request per connection, as the helper serves them.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "protocol/auth_key.hpp"
#include "protocol/records.hpp"
#include "win32/owners.hpp"

namespace helper_client {

using Milliseconds = std::chrono::milliseconds;

// How one transfer on a connection ended.
enum class Io {
  Done,      // the whole transfer happened
  Closed,    // the helper's end is gone (end of stream, broken pipe)
  TimedOut,  // nothing within the time given; the transfer was cancelled
  Failed,    // any other error; see Connection::last_error()
};

const char* io_name(Io io);

// One client end of the pipe, with overlapped I/O so that every read and
// write ends within its time. Raw bytes: the caller frames, or misframes on
// purpose (the attack and fault suites).
class Connection {
 public:
  // Opens the pipe with impersonation allowed (the helper opens what a
  // request names as the user who sends it), retrying while every instance
  // is busy or the name is missing (between two instances, or while the
  // service starts) until `patience` has passed. `os_error`, when given,
  // receives the last error of the attempts.
  [[nodiscard]] static helper::Result<Connection> open(const std::string& pipe_name, Milliseconds patience,
                                                       DWORD* os_error = nullptr);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  Io write(std::string_view bytes, Milliseconds timeout);
  // Exactly `size` bytes; Closed when the stream ends first.
  Io read_exact(char* data, std::size_t size, Milliseconds timeout);

  struct Frame {
    Io io = Io::Failed;
    std::string body;        // Io::Done: the frame's body
    bool truncated = false;  // Io::Closed: the stream ended inside the frame
    std::uint32_t announced = 0;  // the header's length; beyond MAX_FRAME_LEN: Io::Failed, nothing read
  };
  // One frame: header, then as many bytes as it announces, all within `timeout`.
  Frame read_frame(Milliseconds timeout);

  // After a response the helper must close its end and send nothing more:
  // Closed is the good outcome, Done means more bytes arrived.
  Io read_end(Milliseconds timeout);

  void close() { pipe_.reset(); }
  // The process at the server end; 0 when unknown.
  DWORD server_process_id() const;
  // The OS error of the last transfer that was not Done (ERROR_TIMEOUT for TimedOut).
  DWORD last_error() const { return last_error_; }
  HANDLE handle() const { return pipe_.get(); }

 private:
  Connection(win32::UniqueFile pipe, win32::UniqueHandle event) : pipe_(std::move(pipe)), event_(std::move(event)) {}
  Io transfer(bool writing, char* data, DWORD size, Milliseconds timeout, DWORD& transferred);

  win32::UniqueFile pipe_;
  win32::UniqueHandle event_;
  DWORD last_error_ = 0;
};

// Fails unless the server end of `connection` is the running process of the
// service `service_name`. Anyone can create an instance of the helper's pipe
// name (while the helper is stopped, for one); a request, and the key's
// signature with it, goes only to the helper itself.
[[nodiscard]] helper::Result<void> check_server(const Connection& connection, const std::string& service_name);

// HELPER_PIPE_NAME if set, else the helper's default pipe.
std::string default_pipe_name();
// HELPER_SERVICE_NAME if set, else the helper's default service name.
std::string default_service_name();

// %ProgramData%\CorviaTasvel\helper.key: written by the machine set-up,
// readable by interactive users, read by the desktop application and helperctl.
inline constexpr wchar_t MACHINE_KEY_FOLDER[] = L"CorviaTasvel";
inline constexpr wchar_t MACHINE_KEY_FILE[] = L"helper.key";
[[nodiscard]] helper::Result<std::wstring> machine_key_folder();
[[nodiscard]] helper::Result<std::wstring> machine_key_file();

// HELPER_AUTH_KEY first, then a key file named by the caller, then the machine's key file.
enum class KeySource { Environment, KeyFile, MachineKeyFile };
constexpr KeySource key_source(bool environment_set, bool key_file_given) {
  return environment_set ? KeySource::Environment : key_file_given ? KeySource::KeyFile : KeySource::MachineKeyFile;
}

// The key by that order. Failures name the source, never the key.
[[nodiscard]] helper::Result<helper::AuthKey> load_key(const std::optional<std::wstring>& key_file = std::nullopt);
// The key in a file of hexadecimal text; `source` names it in failures.
[[nodiscard]] helper::Result<helper::AuthKey> read_key_file(const std::wstring& path, const std::string& source);

// Whether a request goes to a pipe whatever process serves it. Only tests
// with a stand-in server turn the check off.
enum class ServerCheck { Required, OffForStandIn };

struct ClientOptions {
  std::string pipe_name = default_pipe_name();
  std::string service_name = default_service_name();
  Milliseconds connect_patience{5000};  // for a free instance of the pipe
  Milliseconds call_deadline{60000};    // from the written request to the whole response
  ServerCheck server_check = ServerCheck::Required;
  std::string id_prefix = "client";  // request ids: prefix "-" process id
};

// One frame holding `frame_body` exactly, unsigned, on a connection of its
// own under `options`; the response's text. For requests built elsewhere.
[[nodiscard]] helper::Result<std::string> exchange(const ClientOptions& options, std::string_view frame_body);

// Signed calls to the helper: each opens its own connection, checks the
// server, writes one frame and reads one response frame. Failures carry what
// was being done and never the key. A Client may serve several threads.
class Client {
 public:
  Client(ClientOptions options, helper::AuthKey key);
  // With the key load_key finds.
  [[nodiscard]] static helper::Result<Client> with_machine_key(ClientOptions options = {},
                                                               const std::optional<std::wstring>& key_file = {});

  // The decoded response, whether it reports success or the helper's error.
  [[nodiscard]] helper::Result<helper::HelperResponse> call(std::string_view method, std::string body) const;
  // The response's text as the helper wrote it.
  [[nodiscard]] helper::Result<std::string> call_text(std::string_view method, std::string body) const;
  // A request as the caller built it (a skewed timestamp, a wrong
  // signature), encoded and sent as it is; the response's text.
  [[nodiscard]] helper::Result<std::string> send(const helper::HelperRequest& request) const;
  // One frame holding `frame_body` exactly; the response's text.
  [[nodiscard]] helper::Result<std::string> exchange(std::string_view frame_body) const;

  // A version 1 request, stamped now and signed with this client's key.
  helper::HelperRequest signed_request(std::string_view method, std::string body) const;
  // Signs `request` again as it now stands (after its timestamp was moved, say).
  void sign(helper::HelperRequest& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  helper::AuthKey key_;
};

}  // namespace helper_client
