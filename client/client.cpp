/*
 * Sends a signed request to the helper over a named pipe and brings back its answer. A key is
 * found first, from the environment, a given file or the machine's key file, and the Client keeps
 * it for signing. The call path then runs from building and signing the request, through encoding
 * it, to one exchange on a new connection, and ends with the response text or its decoded form.
 * Within an exchange the order matters: frame the body, connect, check who serves the pipe, write,
 * then read. Failures travel back as Result values with a text for the user.
 */
#include <shlobj.h>

#include <array>

#include "client/helper_client.hpp"
#include "common/environment.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "protocol/auth.hpp"
#include "protocol/frame.hpp"
#include "protocol/names.hpp"
#include "protocol/requests.hpp"

namespace helper_client {
namespace {

using helper::Failure;
using helper::Result;

// A key file holds some 64 digits and a line end; anything far larger is
// not a key file.
constexpr std::size_t kMaxKeyFileBytes = 65536;

// Returns 0 both when a query fails and when the service is not running. Only a failed query
// touches `failure`, so the caller must look there before it reads anything into a 0.
DWORD running_process_of(const std::string& service_name, Result<void>& failure) {
  win32::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    failure = Failure::last_os_error("cannot reach the service control manager: ");
    return 0;
  }
  win32::UniqueServiceHandle service(
      OpenServiceW(manager.get(), helper::utf8_to_wide(service_name).c_str(), SERVICE_QUERY_STATUS));
  if (!service) {
    failure = Failure::last_os_error("cannot open service " + service_name + ": ");
    return 0;
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                            &needed)) {
    failure = Failure::last_os_error("cannot query the service: ");
    return 0;
  }
  // A service that is still starting or stopping may already have a process, but it counts as not
  // running here.
  return status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
}

std::string process_id_text() { return std::to_string(GetCurrentProcessId()); }

}  // namespace

Result<void> check_server(const Connection& connection, const std::string& service_name) {
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(connection.handle(), &server))
    return Failure::last_os_error("cannot identify the pipe's server: ");
  Result<void> queried;
  const DWORD service_process = running_process_of(service_name, queried);
  if (!queried) return queried;
  // The comparison with 0 comes first so that a stopped service can never match. With the pipe
  // served by process 4120 and the service running as 988, the request is refused and the text
  // names both numbers.
  if (service_process == 0 || server != service_process)
    return Failure{"the pipe is served by process " + std::to_string(server) + ", not by the helper service " +
                   service_name +
                   (service_process == 0 ? " (which is not running)"
                                         : " (process " + std::to_string(service_process) + ")") +
                   ": refusing to send it a request"};
  return helper::success();
}

std::string default_pipe_name() {
  return helper::resolve_pipe_name(helper::environment_text(helper::PIPE_NAME_VARIABLE));
}

std::string default_service_name() {
  if (auto name = helper::environment_text(helper::SERVICE_NAME_VARIABLE)) return *name;
  return helper::DEFAULT_SERVICE_NAME;
}

Result<std::wstring> machine_key_folder() {
  // The shell allocates the path and the caller has to release it, so the owner is in place before
  // the call and covers the early return too.
  win32::UniqueTaskMemory<wchar_t> path;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, path.put())))
    return Failure{"cannot find the ProgramData folder"};
  return std::wstring(path.get()) + L"\\" + MACHINE_KEY_FOLDER;
}

Result<std::wstring> machine_key_file() {
  auto folder = machine_key_folder();
  if (!folder) return folder;
  return *folder + L"\\" + MACHINE_KEY_FILE;
}

Result<helper::AuthKey> read_key_file(const std::wstring& path, const std::string& source) {
  // Sharing for reading only: other readers may have the file open at the same time, but nobody
  // can open it for writing or delete it during the read.
  const win32::UniqueFile file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Failure::last_os_error("cannot open " + source + ": ");
  // One read into a buffer of its final size: nothing is reallocated and
  // left behind unwiped.
  helper::SecretString<char> text(std::string(kMaxKeyFileBytes + 1, '\0'));
  DWORD got = 0;
  std::size_t size = 0;
  // ReadFile may deliver less than was asked for, so the loop continues behind what has arrived
  // until a read brings nothing or the buffer is full.
  while (size < text.get().size() &&
         ReadFile(file.get(), text.get().data() + size, static_cast<DWORD>(text.get().size() - size), &got, nullptr) &&
         got != 0)
    size += got;
  // The buffer has one byte more than the limit, which makes an oversized file visible without
  // reading all of it: 65536 bytes pass this test, while any longer file stops at 65537 and is
  // refused.
  if (size > kMaxKeyFileBytes) return Failure{source + " is too large"};
  auto key = helper::AuthKey::parse_trimmed(text.view().substr(0, size));
  if (!key) return Failure{"the key in " + source + " " + key.error()};
  return key;
}

Result<helper::AuthKey> load_key(const std::optional<std::wstring>& key_file) {
  auto from_environment = helper::secret_environment_text(helper::AUTH_KEY_VARIABLE);
  // The choice rests only on which sources are present. The cases below dereference their optional
  // without a test, so key_source must name a source only when its flag is true.
  switch (key_source(from_environment.has_value(), key_file.has_value())) {
    case KeySource::Environment: {
      auto key = helper::AuthKey::parse_trimmed(from_environment->view());
      if (!key) return Failure{"the key in HELPER_AUTH_KEY " + key.error()};
      return key;
    }
    case KeySource::KeyFile:
      return read_key_file(*key_file, "the key file");
    case KeySource::MachineKeyFile:
      break;
  }
  auto machine_file = machine_key_file();
  if (!machine_file) return std::move(machine_file).failure();
  // Asked before opening, so that a machine without a key file gets a text listing the ways to
  // supply a key instead of a bare system error.
  if (GetFileAttributesW(machine_file->c_str()) == INVALID_FILE_ATTRIBUTES)
    return Failure{"no key: set HELPER_AUTH_KEY, pass --key-file PATH or install the helper (which writes " +
                   helper::wide_to_utf8_lossy(*machine_file) + ")"};
  return read_key_file(*machine_file, "the machine's key file " + helper::wide_to_utf8_lossy(*machine_file));
}

Client::Client(ClientOptions options, helper::AuthKey key) : options_(std::move(options)), key_(std::move(key)) {}

// The key is loaded before a Client is built, so a failed load yields no client at all.
Result<Client> Client::with_machine_key(ClientOptions options, const std::optional<std::wstring>& key_file) {
  auto key = load_key(key_file);
  if (!key) return std::move(key).failure();
  return Client(std::move(options), std::move(key).value());
}

helper::HelperRequest Client::signed_request(std::string_view method, std::string body) const {
  return helper::signed_request(options_.id_prefix + "-" + process_id_text(), method, std::move(body), key_.bytes());
}

// Replaces the signature in place. A request whose signed content changes afterwards has to be
// signed again.
void Client::sign(helper::HelperRequest& request) const {
  request.auth.signature = helper::sign_request(request, key_.bytes());
}

Result<std::string> Client::exchange(std::string_view frame_body) const {
  return helper_client::exchange(options_, frame_body);
}

Result<std::string> exchange(const ClientOptions& options, std::string_view frame_body) {
  // Encoding comes before connecting, so a body too large for a frame fails without taking up a
  // pipe instance.
  auto frame = helper::encode_frame(frame_body);
  if (!frame) return Failure{"request too large: " + std::to_string(frame_body.size()) + " bytes"};
  auto connection = Connection::open(options.pipe_name, options.connect_patience);
  if (!connection) return std::move(connection).failure();
  // This has to stay ahead of the first write: a server that fails the check receives no byte of
  // the request.
  if (options.server_check == ServerCheck::Required)
    if (auto served = check_server(*connection, options.service_name); !served) return std::move(served).failure();

  // The clock starts after connecting, which has its own patience, and one deadline covers both
  // write and read. With 60000 ms allowed and 1500 spent writing, the read gets 58500.
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(options.call_deadline.count());
  const auto left = [deadline] {
    // The tick counts are unsigned, so a passed deadline is turned into 0 before the subtraction
    // could wrap to a huge wait.
    const ULONGLONG now = GetTickCount64();
    return Milliseconds(now >= deadline ? 0 : static_cast<Milliseconds::rep>(deadline - now));
  };
  const std::string closed = "the helper closed the pipe without a response (this program may not be an admitted client)";
  const std::string late = "the helper did not answer within " + std::to_string(options.call_deadline.count()) + " ms";
  switch (connection->write(*frame, left())) {
    case Io::Done: break;
    case Io::Closed: return Failure{closed};  // refused before the request was read
    case Io::TimedOut: return Failure{late};
    case Io::Failed: return Failure::os_error(connection->last_error(), "writing to the helper failed: ");
  }
  auto response = connection->read_frame(left());
  switch (response.io) {
    case Io::Done: return std::move(response.body);
    case Io::Closed:
      if (response.truncated) return Failure{"the helper closed the pipe in the middle of its response"};
      return Failure{closed};
    case Io::TimedOut: return Failure{late};
    case Io::Failed:
      // read_frame also reports Failed for a length over the limit, so the announced size
      // separates that case from a system error.
      if (response.announced > helper::MAX_FRAME_LEN)
        return Failure{"the helper announced a frame of " + std::to_string(response.announced) + " bytes"};
      return Failure::os_error(connection->last_error(), "reading from the helper failed: ");
  }
  return Failure{closed};
}

Result<std::string> Client::send(const helper::HelperRequest& request) const {
  return exchange(helper::encode_request(request));
}

// Returns the text undecoded, so an error response from the helper still counts as a success here.
Result<std::string> Client::call_text(std::string_view method, std::string body) const {
  return send(signed_request(method, std::move(body)));
}

// A response with ok false also comes back as a value; a Failure means that no readable response
// was obtained.
Result<helper::HelperResponse> Client::call(std::string_view method, std::string body) const {
  auto text = call_text(method, std::move(body));
  if (!text) return std::move(text).failure();
  auto response = helper::decode_response(*text);
  if (!response) return Failure{"the helper's response cannot be read: " + response.error()};
  return response;
}

}  // namespace helper_client
