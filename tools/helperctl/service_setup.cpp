#include "service_setup.hpp"

#include <sddl.h>
#include <bcrypt.h>

#include <memory>

#include "client.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "rpc/crypto.hpp"
#include "service/identity_rules.hpp"

namespace helperctl {
namespace {

// Full control for SYSTEM and Administrators, nothing for anyone else, not
// inherited from the parent; CI lets subkeys inherit it.
constexpr wchar_t kSecretKeySecurity[] = L"D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";
constexpr wchar_t kSecretFileSecurity[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  ServiceHandle(ServiceHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  ServiceHandle& operator=(ServiceHandle&&) = delete;
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

helper::Result<SecurityDescriptor> descriptor_from(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
    return helper::Failure{"cannot build a security descriptor: " + helper::os_error_text(GetLastError())};
  return SecurityDescriptor(descriptor);
}

helper::Result<bool> winapi_failure(const std::string& what, DWORD error) {
  return helper::Failure{what + ": " + helper::os_error_text(error)};
}

helper::Result<ServiceHandle> open_service(const std::string& name, DWORD access) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return helper::Failure{"cannot reach the service control manager: " + helper::os_error_text(GetLastError())};
  ServiceHandle service(OpenServiceW(manager.get(), helper::utf8_to_wide(name).c_str(), access));
  if (!service) return helper::Failure{"cannot open service " + name + ": " + helper::os_error_text(GetLastError())};
  return helper::Result<ServiceHandle>(std::move(service));
}

helper::Result<SERVICE_STATUS_PROCESS> status_of(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                            &needed))
    return helper::Failure{"cannot query the service: " + helper::os_error_text(GetLastError())};
  return status;
}

// Polls until the state is one of `wanted` or the time is up.
helper::Result<SERVICE_STATUS_PROCESS> wait_for_state(SC_HANDLE service, std::initializer_list<DWORD> wanted,
                                                      DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    auto status = status_of(service);
    if (!status) return status;
    for (const DWORD state : wanted)
      if (status.value().dwCurrentState == state) return status;
    if (GetTickCount64() >= deadline)
      return helper::Failure{"the service is still " + state_name(status.value().dwCurrentState)};
    Sleep(100);
  }
}

// "NAME=value" strings, each NUL-terminated, then one more NUL.
std::wstring environment_block(const std::vector<std::wstring>& entries) {
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

std::wstring service_key_path(const std::string& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + helper::utf8_to_wide(name);
}

// Creates the service's registry key before the service exists, with its
// access list from the first moment: a key that the service control manager
// creates is readable by users until its list is changed, and a handle
// opened in that moment keeps its access. The manager fills the key it finds.
helper::Result<bool> create_restricted_service_key(SC_HANDLE manager, const std::string& name) {
  const std::wstring wide_name = helper::utf8_to_wide(name);
  if (ServiceHandle existing(OpenServiceW(manager, wide_name.c_str(), SERVICE_QUERY_STATUS)); existing)
    return helper::Failure{"cannot create service " + name + ": " + helper::os_error_text(ERROR_SERVICE_EXISTS)};
  // A key left behind without its service may be held open by anyone who
  // could read it before; it is replaced, never reused.
  const std::wstring path = service_key_path(name);
  const LSTATUS removed = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  if (removed == ERROR_SUCCESS) RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  auto descriptor = descriptor_from(kSecretKeySecurity);
  if (!descriptor) return helper::Failure{descriptor.error()};
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.value().get(), FALSE};
  RegistryKey key;
  DWORD disposition = 0;
  const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_READ, &security, key.out(), &disposition);
  if (status != ERROR_SUCCESS)
    return winapi_failure("cannot create the service's registry key", static_cast<DWORD>(status));
  if (disposition != REG_CREATED_NEW_KEY)
    return helper::Failure{"cannot replace the registry key left by an earlier service " + name};
  return true;
}

helper::Result<bool> write_service_environment(const std::string& name, const std::vector<std::wstring>& entries) {
  RegistryKey key;
  LSTATUS status =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, service_key_path(name).c_str(), 0, KEY_SET_VALUE | WRITE_DAC | READ_CONTROL, key.out());
  if (status != ERROR_SUCCESS) return winapi_failure("cannot open the service's registry key", static_cast<DWORD>(status));

  // Set again in case the service control manager replaced it; on Windows
  // it keeps the list of a key it finds.
  auto descriptor = descriptor_from(kSecretKeySecurity);
  if (!descriptor) return helper::Failure{descriptor.error()};
  status = RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             descriptor.value().get());
  if (status != ERROR_SUCCESS)
    return winapi_failure("cannot restrict the service's registry key", static_cast<DWORD>(status));

  std::wstring block = environment_block(entries);
  status = RegSetValueExW(key.get(), L"Environment", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(block.data()),
                          static_cast<DWORD>(block.size() * sizeof(wchar_t)));
  helper::secure_zero(block.data(), block.size() * sizeof(wchar_t));
  if (status != ERROR_SUCCESS)
    return winapi_failure("cannot write the service's environment", static_cast<DWORD>(status));
  return true;
}

}  // namespace

std::string derived_service_name(const std::wstring& binary_path) {
  helper::IdentityFacts facts;
  if (const auto stem = helper::file_stem(binary_path)) facts.executable_stem = helper::wide_to_utf8_lossy(*stem);
  return helper::resolve_service_name(facts);
}

helper::Result<std::string> install_service(const InstallOptions& options) {
  const std::string derived = derived_service_name(options.binary_path);
  const std::string name = options.name.value_or(derived);
  if (name.empty()) return helper::Failure{"the service name is empty"};

  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager)
    return helper::Failure{"cannot reach the service control manager: " + helper::os_error_text(GetLastError())};
  const std::wstring wide_name = helper::utf8_to_wide(name);
  const std::wstring command = L"\"" + options.binary_path + L"\"";
  auto key_created = create_restricted_service_key(manager.get(), name);
  if (!key_created) return helper::Failure{key_created.error()};
  ServiceHandle service(CreateServiceW(manager.get(), wide_name.c_str(), wide_name.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    const DWORD error = GetLastError();
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, service_key_path(name).c_str());
    return helper::Failure{"cannot create service " + name + ": " + helper::os_error_text(error)};
  }

  std::vector<std::wstring> environment;
  environment.push_back(L"HELPER_AUTH_KEY=" + helper::utf8_to_wide(helper::to_hex(options.key)));
  if (options.pipe_name) environment.push_back(L"HELPER_PIPE_NAME=" + helper::utf8_to_wide(*options.pipe_name));
  // The helper registers under the name it resolves; a name of our choosing
  // has to reach it through its environment.
  if (name != derived) environment.push_back(L"HELPER_SERVICE_NAME=" + wide_name);
  auto written = write_service_environment(name, environment);
  for (auto& entry : environment) helper::secure_zero(entry.data(), entry.size() * sizeof(wchar_t));
  if (!written) {
    DeleteService(service.get());
    return helper::Failure{written.error()};
  }
  return name;
}

helper::Result<bool> uninstall_service(const std::string& name) {
  auto service = open_service(name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!service) return helper::Failure{service.error()};
  auto status = status_of(service.value().get());
  if (status && status.value().dwCurrentState != SERVICE_STOPPED) {
    SERVICE_STATUS ignored{};
    ControlService(service.value().get(), SERVICE_CONTROL_STOP, &ignored);
    wait_for_state(service.value().get(), {SERVICE_STOPPED}, 15000);
  }
  if (!DeleteService(service.value().get())) return winapi_failure("cannot delete service " + name, GetLastError());
  return true;
}

bool service_process_alive(const SERVICE_STATUS_PROCESS& status) {
  if (status.dwProcessId == 0) return false;
  Handle process(OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId));
  return process.valid() && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

helper::Result<SERVICE_STATUS_PROCESS> start_service(const std::string& name, DWORD timeout_ms) {
  auto service = open_service(name, SERVICE_START | SERVICE_QUERY_STATUS);
  if (!service) return helper::Failure{service.error()};
  if (!StartServiceW(service.value().get(), 0, nullptr))
    return helper::Failure{"cannot start service " + name + ": " + helper::os_error_text(GetLastError())};
  return wait_for_state(service.value().get(), {SERVICE_RUNNING, SERVICE_STOPPED}, timeout_ms);
}

helper::Result<SERVICE_STATUS_PROCESS> stop_service(const std::string& name, DWORD timeout_ms) {
  auto service = open_service(name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return helper::Failure{service.error()};
  auto before = status_of(service.value().get());
  if (!before) return before;
  Handle process(OpenProcess(SYNCHRONIZE, FALSE, before.value().dwProcessId));
  SERVICE_STATUS ignored{};
  if (!ControlService(service.value().get(), SERVICE_CONTROL_STOP, &ignored)) {
    // The helper ends its process right after accepting the stop; the
    // answer to the control can lose that race (seen under Wine).
    const DWORD error = GetLastError();
    if (error != ERROR_NO_DATA && error != ERROR_BROKEN_PIPE)
      return helper::Failure{"cannot stop service " + name + ": " + helper::os_error_text(error)};
  }
  // The helper ends without a stopped report. Windows then marks the service
  // stopped; Wine's manager keeps saying running, so the process decides.
  if (process.valid() && WaitForSingleObject(process.get(), timeout_ms) == WAIT_OBJECT_0) {
    auto after = status_of(service.value().get());
    if (!after) return after;
    after.value().dwCurrentState = SERVICE_STOPPED;
    after.value().dwProcessId = 0;
    return after;
  }
  return wait_for_state(service.value().get(), {SERVICE_STOPPED}, timeout_ms);
}

helper::Result<SERVICE_STATUS_PROCESS> query_service(const std::string& name) {
  auto service = open_service(name, SERVICE_QUERY_STATUS);
  if (!service) return helper::Failure{service.error()};
  return status_of(service.value().get());
}

helper::Result<bool> check_pipe_server(HANDLE pipe, const std::string& name) {
  ULONG server = 0;
  if (!GetNamedPipeServerProcessId(pipe, &server))
    return helper::Failure{"cannot identify the pipe's server: " + helper::os_error_text(GetLastError())};
  auto status = query_service(name);
  if (!status) return helper::Failure{status.error()};
  const DWORD service_process = status.value().dwCurrentState == SERVICE_RUNNING ? status.value().dwProcessId : 0;
  if (service_process == 0 || server != service_process)
    return helper::Failure{"the pipe is served by process " + std::to_string(server) + ", not by the helper service " +
                           name + (service_process == 0 ? " (which is not running)"
                                                        : " (process " + std::to_string(service_process) + ")") +
                           ": refusing to send it a request"};
  return true;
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

helper::Result<bool> write_new_key_file(const std::wstring& path) {
  std::vector<std::uint8_t> key(32);
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, key.data(), static_cast<ULONG>(key.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return helper::Failure{"cannot generate a key"};
  std::string text = helper::to_hex(key) + "\n";
  helper::secure_zero(key.data(), key.size());

  auto descriptor = descriptor_from(kSecretFileSecurity);
  if (!descriptor) return helper::Failure{descriptor.error()};
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.value().get(), FALSE};
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    helper::secure_zero(text.data(), text.size());
    return winapi_failure("cannot create the key file", GetLastError());
  }
  auto written = write_bytes(file.get(), text);
  helper::secure_zero(text.data(), text.size());
  if (!written || !written.value()) return helper::Failure{"cannot write the key file"};
  return true;
}

}  // namespace helperctl
