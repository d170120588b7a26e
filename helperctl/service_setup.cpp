#include "service_setup.hpp"

#include <sddl.h>

#include <iterator>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "core/launch.hpp"
#include "protocol/names.hpp"

namespace helperctl {
namespace {

// Full control for SYSTEM and Administrators, nothing for anyone else, not
// inherited from the parent; CI lets subkeys inherit it.
constexpr wchar_t kSecretKeySecurity[] = L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
constexpr wchar_t kSecretFileSecurity[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

using helper::Failure;
using helper::Result;

Failure winapi_failure(const std::string& what, DWORD error) { return Failure::os_error(error, what + ": "); }

Result<win32::UniqueServiceHandle> open_service(const std::string& name, DWORD access) {
  win32::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Failure{"cannot reach the service control manager: " + helper::os_error_text(GetLastError())};
  win32::UniqueServiceHandle service(OpenServiceW(manager.get(), helper::utf8_to_wide(name).c_str(), access));
  if (!service) return Failure{"cannot open service " + name + ": " + helper::os_error_text(GetLastError())};
  return service;
}

Result<SERVICE_STATUS_PROCESS> status_of(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                            &needed))
    return Failure{"cannot query the service: " + helper::os_error_text(GetLastError())};
  return status;
}

// Polls until the state is one of `wanted` or the time is up.
Result<SERVICE_STATUS_PROCESS> wait_for_state(SC_HANDLE service, std::initializer_list<DWORD> wanted,
                                                      DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    auto status = status_of(service);
    if (!status) return status;
    for (const DWORD state : wanted)
      if (status.value().dwCurrentState == state) return status;
    if (GetTickCount64() >= deadline)
      return Failure{"the service is still " + state_name(status.value().dwCurrentState)};
    Sleep(100);
  }
}

// "NAME=value" strings, each NUL-terminated, then one more NUL; built in its
// final buffer, since it carries the key.
helper::SecretString<wchar_t> environment_block(const std::vector<std::wstring>& plain_entries,
                                                const helper::AuthKey& key) {
  static constexpr std::wstring_view key_entry = L"HELPER_AUTH_KEY=";
  const helper::SecretString<char> key_text = key.to_text();
  std::size_t size = key_entry.size() + key_text.view().size() + 2;
  for (const auto& entry : plain_entries) size += entry.size() + 1;
  helper::SecretString<wchar_t> block;
  block.get().reserve(size);
  block.get() += key_entry;
  for (const char digit : key_text.view()) block.get().push_back(static_cast<wchar_t>(digit));
  block.get().push_back(L'\0');
  for (const auto& entry : plain_entries) {
    block.get() += entry;
    block.get().push_back(L'\0');
  }
  block.get().push_back(L'\0');
  return block;
}

std::wstring service_key_path(const std::string& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + helper::utf8_to_wide(name);
}

// Creates the service's registry key before the service exists, with its
// access list from the first moment: a key that the service control manager
// creates is readable by users until its list is changed, and a handle
// opened in that moment keeps its access. The manager fills the key it finds.
Result<void> create_restricted_service_key(SC_HANDLE manager, const std::string& name) {
  const std::wstring wide_name = helper::utf8_to_wide(name);
  if (win32::UniqueServiceHandle existing(OpenServiceW(manager, wide_name.c_str(), SERVICE_QUERY_STATUS)); existing)
    return Failure{"cannot create service " + name + ": " + helper::os_error_text(ERROR_SERVICE_EXISTS)};
  // A key left behind without its service may be held open by anyone who
  // could read it before; it is replaced, never reused.
  const std::wstring path = service_key_path(name);
  const LSTATUS removed = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  if (removed == ERROR_SUCCESS) RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  auto descriptor = descriptor_from(kSecretKeySecurity);
  if (!descriptor) return std::move(descriptor).failure();
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  win32::UniqueRegistryKey key;
  DWORD disposition = 0;
  const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_READ, &security, key.put(), &disposition);
  if (status != ERROR_SUCCESS)
    return winapi_failure("cannot create the service's registry key", static_cast<DWORD>(status));
  if (disposition != REG_CREATED_NEW_KEY)
    return Failure{"cannot replace the registry key left by an earlier service " + name};
  return helper::success();
}

Result<void> write_service_environment(const std::string& name, const std::vector<std::wstring>& entries,
                                       const helper::AuthKey& auth_key) {
  win32::UniqueRegistryKey key;
  LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, service_key_path(name).c_str(), 0, KEY_SET_VALUE | WRITE_DAC | READ_CONTROL, key.put());
  if (status != ERROR_SUCCESS) return winapi_failure("cannot open the service's registry key", static_cast<DWORD>(status));

  // Set again in case the service control manager replaced it; on Windows
  // it keeps the list of a key it finds.
  auto descriptor = descriptor_from(kSecretKeySecurity);
  if (!descriptor) return std::move(descriptor).failure();
  status = RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             descriptor->get());
  if (status != ERROR_SUCCESS)
    return winapi_failure("cannot restrict the service's registry key", static_cast<DWORD>(status));

  const helper::SecretString<wchar_t> block = environment_block(entries, auth_key);
  status = RegSetValueExW(key.get(), L"Environment", 0, REG_MULTI_SZ,
                          reinterpret_cast<const BYTE*>(block.view().data()),
                          static_cast<DWORD>(block.view().size() * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS)
    return winapi_failure("cannot write the service's environment", static_cast<DWORD>(status));
  return helper::success();
}

// Whether the helper will run as a development installation: the same rule
// the helper applies to the environment install gives it and to its name.
bool installs_development_helper(const InstallOptions& options, const std::string& name) {
  helper::IdentityFacts facts;
  facts.service_name_variable = name;
  facts.pipe_name_variable = options.pipe_name;
  if (const auto stem = helper::file_stem(options.binary_path)) facts.executable_stem = helper::wide_to_utf8_lossy(*stem);
  return helper::resolve_dev_mode(facts);
}

// A restart 5 s after each of the first two failures in a day, then none: a
// helper that keeps failing at start is left stopped with its cause in the
// log. A start that reports stopped with an error counts as a failure too.
// A service manager that knows no such setting (Wine's) leaves the service
// without; any other refusal fails the install.
Result<void> set_failure_actions(SC_HANDLE service) {
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) ||
      !ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error)) {
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_LEVEL) return helper::success();
    return winapi_failure("cannot set the service's failure actions", error);
  }
  return helper::success();
}

}  // namespace

Result<win32::UniqueLocal<>> descriptor_from(const wchar_t* sddl) {
  win32::UniqueLocal<> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(), nullptr))
    return Failure::last_os_error("cannot build a security descriptor: ");
  return descriptor;
}

std::string derived_service_name(const std::wstring& binary_path) {
  helper::IdentityFacts facts;
  if (const auto stem = helper::file_stem(binary_path)) facts.executable_stem = helper::wide_to_utf8_lossy(*stem);
  return helper::resolve_service_name(facts);
}

Result<void> check_installable(const InstallOptions& options) {
  // The service runs this file as SYSTEM: whoever can change it or what loads
  // beside it owns the machine. A development installation (which admits
  // every client anyway) runs from a build folder and is exempt.
  const std::string name = options.name.value_or(derived_service_name(options.binary_path));
  if (installs_development_helper(options, name)) return helper::success();
  if (auto protected_file = helper::check_protected_file(options.binary_path, "helper"); !protected_file)
    return Failure{"refusing to install a helper that others can change: " + protected_file.error()};
  return helper::success();
}

Result<std::string> install_service(const InstallOptions& options) {
  const std::string derived = derived_service_name(options.binary_path);
  const std::string name = options.name.value_or(derived);
  if (name.empty()) return Failure{"the service name is empty"};
  if (!options.key) return Failure{"no key for the service"};
  if (auto installable = check_installable(options); !installable) return std::move(installable).failure();

  win32::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager)
    return Failure{"cannot reach the service control manager: " + helper::os_error_text(GetLastError())};
  const std::wstring wide_name = helper::utf8_to_wide(name);
  const std::wstring command = L"\"" + options.binary_path + L"\"";
  auto key_created = create_restricted_service_key(manager.get(), name);
  if (!key_created) return std::move(key_created).failure();
  win32::UniqueServiceHandle service(CreateServiceW(manager.get(), wide_name.c_str(), wide_name.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS,
                                       options.start_at_boot ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    const DWORD error = GetLastError();
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, service_key_path(name).c_str());
    return Failure{"cannot create service " + name + ": " + helper::os_error_text(error)};
  }

  if (auto failure_actions = set_failure_actions(service.get()); !failure_actions) {
    DeleteService(service.get());
    return std::move(failure_actions).failure();
  }

  std::vector<std::wstring> environment;
  if (options.pipe_name) environment.push_back(L"HELPER_PIPE_NAME=" + helper::utf8_to_wide(*options.pipe_name));
  // The helper registers under the name it resolves; a name of our choosing
  // has to reach it through its environment.
  if (name != derived) environment.push_back(L"HELPER_SERVICE_NAME=" + wide_name);
  auto written = write_service_environment(name, environment, *options.key);
  if (!written) {
    DeleteService(service.get());
    return std::move(written).failure();
  }
  return name;
}

Result<void> uninstall_service(const std::string& name) {
  auto service = open_service(name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!service) return std::move(service).failure();
  auto status = status_of(service->get());
  // Stopped as service-stop does, waiting for its process: Wine's manager
  // would report it running until the wait ran out. A service that does not
  // stop is deleted all the same; it goes once its process ends.
  if (status && status.value().dwCurrentState != SERVICE_STOPPED) static_cast<void>(stop_service(name));
  if (!DeleteService(service->get())) return winapi_failure("cannot delete service " + name, GetLastError());
  return helper::success();
}

bool service_process_alive(const SERVICE_STATUS_PROCESS& status) {
  if (status.dwProcessId == 0) return false;
  const win32::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId));
  return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

Result<SERVICE_STATUS_PROCESS> start_service(const std::string& name, DWORD timeout_ms) {
  auto service = open_service(name, SERVICE_START | SERVICE_QUERY_STATUS);
  if (!service) return std::move(service).failure();
  if (!StartServiceW(service->get(), 0, nullptr))
    return Failure{"cannot start service " + name + ": " + helper::os_error_text(GetLastError())};
  return wait_for_state(service->get(), {SERVICE_RUNNING, SERVICE_STOPPED}, timeout_ms);
}

Result<SERVICE_STATUS_PROCESS> stop_service(const std::string& name, DWORD timeout_ms) {
  auto service = open_service(name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return std::move(service).failure();
  auto before = status_of(service->get());
  if (!before) return before;
  const win32::UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, before->dwProcessId));
  SERVICE_STATUS ignored{};
  if (!ControlService(service->get(), SERVICE_CONTROL_STOP, &ignored)) {
    // The helper ends its process right after accepting the stop; the
    // answer to the control can lose that race (seen under Wine).
    const DWORD error = GetLastError();
    if (error != ERROR_NO_DATA && error != ERROR_BROKEN_PIPE)
      return Failure{"cannot stop service " + name + ": " + helper::os_error_text(error)};
  }
  // The helper ends without a stopped report. Windows then marks the service
  // stopped; Wine's manager keeps saying running, so the process decides.
  if (process && WaitForSingleObject(process.get(), timeout_ms) == WAIT_OBJECT_0) {
    auto after = status_of(service->get());
    if (!after) return after;
    after.value().dwCurrentState = SERVICE_STOPPED;
    after.value().dwProcessId = 0;
    return after;
  }
  return wait_for_state(service->get(), {SERVICE_STOPPED}, timeout_ms);
}

Result<SERVICE_STATUS_PROCESS> query_service(const std::string& name) {
  auto service = open_service(name, SERVICE_QUERY_STATUS);
  if (!service) return std::move(service).failure();
  return status_of(service->get());
}

std::string state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "start pending";
    case SERVICE_STOP_PENDING: return "stop pending";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continue pending";
    case SERVICE_PAUSE_PENDING: return "pause pending";
    case SERVICE_PAUSED: return "paused";
    default: return "in state " + std::to_string(state);
  }
}

Result<void> write_all(HANDLE file, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr))
      return Failure::last_os_error();
    done += written;
  }
  return helper::success();
}

Result<void> write_new_key_file(const std::wstring& path) {
  auto key = helper::AuthKey::generate();
  if (!key) return std::move(key).failure();
  auto descriptor = descriptor_from(kSecretFileSecurity);
  if (!descriptor) return std::move(descriptor).failure();
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  const win32::UniqueFile file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return winapi_failure("cannot create the key file", GetLastError());
  const helper::SecretString<char> text = key->to_text();
  if (!write_all(file.get(), text.view()) || !write_all(file.get(), "\n")) return Failure{"cannot write the key file"};
  return helper::success();
}

}  // namespace helperctl
