#pragma once
// Registering, controlling and removing the helper service. The helper never
// installs itself; this is the tool that does.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "protocol/auth_key.hpp"
#include "win32/owners.hpp"

namespace helperctl {

struct InstallOptions {
  std::wstring binary_path;                // absolute path of helper.exe
  std::optional<std::string> name;         // else what the helper resolves from its file name
  std::optional<std::string> pipe_name;    // HELPER_PIPE_NAME for the service
  std::optional<helper::AuthKey> key;      // HELPER_AUTH_KEY for the service; required
  bool start_at_boot = false;              // automatic start, else on demand
};

// A security descriptor from its SDDL text.
[[nodiscard]] helper::Result<win32::UniqueLocal<>> descriptor_from(const wchar_t* sddl);

// The name the helper at `binary_path` gives itself without overrides.
std::string derived_service_name(const std::wstring& binary_path);

// Fails unless the helper at `options.binary_path` may be installed: its
// file and folder can be changed only by SYSTEM, Administrators and
// TrustedInstaller, or it installs as a development helper ("Dev" in its
// service name, pipe name or file name), which runs from a build folder.
[[nodiscard]] helper::Result<void> check_installable(const InstallOptions& options);

// Creates the service (own process, Local System, started on demand or at
// boot, restarted after a failure) and writes its Environment value, once
// check_installable passed. The service's registry key is created beforehand
// with an access list for SYSTEM and Administrators only, since that value
// holds the key: no one else can open it at any moment.
helper::Result<std::string> install_service(const InstallOptions& options);

// Stops the service if it runs, then deletes it.
[[nodiscard]] helper::Result<void> uninstall_service(const std::string& name);

// Starts the service and waits (up to `timeout_ms`) until it runs or stops.
helper::Result<SERVICE_STATUS_PROCESS> start_service(const std::string& name, DWORD timeout_ms = 15000);
// Sends the stop control and waits until the service has stopped.
helper::Result<SERVICE_STATUS_PROCESS> stop_service(const std::string& name, DWORD timeout_ms = 15000);
helper::Result<SERVICE_STATUS_PROCESS> query_service(const std::string& name);
// Whether the process the status names still runs. Wine's manager keeps a
// service "running" after its process ended without a stopped report.
bool service_process_alive(const SERVICE_STATUS_PROCESS& status);

// "running", "stopped", ...
std::string state_name(DWORD state);

// Writes all of `bytes` to a file opened for synchronous writing.
[[nodiscard]] helper::Result<void> write_all(HANDLE file, std::string_view bytes);

// Writes a new random key as hexadecimal text to `path`, readable only by
// SYSTEM and Administrators. Fails if the file exists.
[[nodiscard]] helper::Result<void> write_new_key_file(const std::wstring& path);

}  // namespace helperctl
