#pragma once
// The helper as an installed service of the test prefix, and a cursor over
// its log: the one harness of the suites that need a running service.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/helper_client.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "service_setup.hpp"
#include "win32/owners.hpp"

namespace test_support {

class InstalledHelper {
 public:
  // Bound on each wait for the service manager or the pipe. Longer than any
  // start or stop of a healthy helper, even on a busy machine.
  static constexpr DWORD kServicePatienceMs = 30000;
  // Bound on one request's round trip through the client; longer than the
  // helper's own 30 s operation deadline, so that the helper's answer to a
  // late operation is what a test sees.
  static constexpr helper_client::Milliseconds kCallDeadline{60000};

  // Registers `binary` under the name it derives for itself, with the key
  // `key_hex` as its HELPER_AUTH_KEY. A leftover of an interrupted run is
  // removed first. The client waits `connect_patience` for a free pipe
  // instance: short by default, since a call to a helper that has ended
  // waits that long for nothing.
  helper::Result<void> install(std::wstring binary, const std::string& key_hex,
                               helper_client::Milliseconds connect_patience = helper_client::Milliseconds(5000)) {
    auto key = helper::AuthKey::parse(key_hex);
    if (!key) return std::move(key).failure();
    binary_ = std::move(binary);
    name_ = helperctl::derived_service_name(binary_);
    static_cast<void>(helperctl::uninstall_service(name_));
    helperctl::InstallOptions options;
    options.binary_path = binary_;
    options.key = helper::AuthKey::parse(key_hex).value();
    auto installed = helperctl::install_service(options);
    if (!installed) return std::move(installed).failure();
    helper_client::ClientOptions client;
    client.service_name = name_;
    client.call_deadline = kCallDeadline;
    client.connect_patience = connect_patience;
    client_.emplace(std::move(client), std::move(key).value());
    return helper::success();
  }

  // Stops and deletes the service; nothing when it was never installed.
  void remove() {
    if (!name_.empty()) static_cast<void>(helperctl::uninstall_service(name_));
  }

  // Starts the service unless its process runs; the helper's process id once
  // its pipe is there.
  helper::Result<DWORD> ensure_running() {
    auto status = helperctl::query_service(name_);
    if (!status) return std::move(status).failure();
    if (status.value().dwCurrentState == SERVICE_RUNNING) {
      if (helperctl::service_process_alive(status.value())) return status.value().dwProcessId;
      // A helper that ended itself reports nothing: Wine's manager notices
      // the process's end on its own, a little later.
      const ULONGLONG until = GetTickCount64() + kServicePatienceMs;
      while (status && status.value().dwCurrentState == SERVICE_RUNNING && GetTickCount64() < until) {
        Sleep(50);
        status = helperctl::query_service(name_);
      }
    }
    status = helperctl::start_service(name_, kServicePatienceMs);
    if (!status) return std::move(status).failure();
    if (status.value().dwCurrentState != SERVICE_RUNNING)
      return helper::Failure{"the service is " + helperctl::state_name(status.value().dwCurrentState) +
                             " after its start"};
    // The pipe listens once running is reported; all instances may be busy.
    const std::wstring pipe = helper::utf8_to_wide(client_->options().pipe_name);
    const ULONGLONG until = GetTickCount64() + kServicePatienceMs;
    do {
      if (WaitNamedPipeW(pipe.c_str(), 100) || GetLastError() == ERROR_SEM_TIMEOUT) return status.value().dwProcessId;
      Sleep(50);
    } while (GetTickCount64() < until);
    return helper::Failure{"the service runs but its pipe never appeared"};
  }

  // The stop control, waited for until the service has stopped.
  helper::Result<void> stop() {
    auto status = helperctl::stop_service(name_, kServicePatienceMs);
    if (!status) return std::move(status).failure();
    if (status.value().dwCurrentState != SERVICE_STOPPED)
      return helper::Failure{"the service is " + helperctl::state_name(status.value().dwCurrentState) +
                             " after the stop control"};
    return helper::success();
  }

  // The stop control alone, as the service manager sends it; nothing waits.
  bool send_stop_control() {
    const win32::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return false;
    const win32::UniqueServiceHandle service(
        OpenServiceW(manager.get(), helper::utf8_to_wide(name_).c_str(), SERVICE_STOP));
    SERVICE_STATUS ignored{};
    // The helper may end its process before the manager's answer arrives.
    return service && (ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored) ||
                       GetLastError() == ERROR_NO_DATA || GetLastError() == ERROR_BROKEN_PIPE);
  }

  const std::wstring& binary() const { return binary_; }
  const std::string& name() const { return name_; }
  // A client that checks the pipe is served by this service; only after install.
  const helper_client::Client& client() const { return *client_; }

 private:
  std::wstring binary_;
  std::string name_;
  std::optional<helper_client::Client> client_;
};

// The helper's log as `client` reads it; nothing when it cannot be read.
inline std::optional<std::vector<std::string>> helper_log(const helper_client::Client& client) {
  auto response = client.call("helper.logs", "");
  if (!response || !response.value().ok) return std::nullopt;
  const auto* entries = std::get_if<std::vector<std::string>>(&response.value().data);
  if (entries == nullptr) return std::nullopt;
  return *entries;
}

// The helper's log entries after a mark: a core.start request with a unique
// id and an empty body, which logs its arrival and nothing else.
class LogCursor {
 public:
  explicit LogCursor(const helper_client::Client& client) : client_(&client) {
    static std::atomic<int> counter{0};
    const std::string id = "mark-" + std::to_string(GetTickCount64()) + "-" + std::to_string(counter++);
    auto request = client.signed_request("core.start", "");
    request.id = id;
    client.sign(request);
    static_cast<void>(client.send(request));
    marker_ = arrival(id);
  }
  // The mark a core.start request with `id` already made.
  static LogCursor after_start(const helper_client::Client& client, const std::string& id) {
    return LogCursor(client, arrival(id));
  }

  // Entries after the mark (its latest occurrence); nothing when the log
  // cannot be read or the mark has scrolled out.
  std::optional<std::vector<std::string>> entries_since() const {
    const auto all = helper_log(*client_);
    if (!all) return std::nullopt;
    for (std::size_t i = all->size(); i-- > 0;)
      if ((*all)[i] == marker_)
        return std::vector<std::string>(all->begin() + static_cast<std::ptrdiff_t>(i) + 1, all->end());
    return std::nullopt;
  }
  const std::string& marker() const { return marker_; }

 private:
  LogCursor(const helper_client::Client& client, std::string marker) : client_(&client), marker_(std::move(marker)) {}
  static std::string arrival(const std::string& id) { return "Received core.start request [" + id + "]"; }

  const helper_client::Client* client_;
  std::string marker_;
};

}  // namespace test_support
