// service_name() and is_dev_mode() over this process's environment and
// executable path.
#include <windows.h>

#include <optional>
#include <string>

#include "common/text.hpp"
#include "service/identity.hpp"
#include "service/identity_rules.hpp"
#include "service/windows/process_facts.hpp"

namespace helper {

std::optional<std::wstring> environment_variable(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();  // set to the empty text
    }
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // length includes the terminator here
  }
}

std::optional<std::string> environment_text(const wchar_t* name) {
  const auto value = environment_variable(name);
  if (!value) return std::nullopt;
  return wide_to_utf8(*value);
}

std::optional<std::wstring> own_executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768) return std::nullopt;  // beyond the longest Win32 path
    path.resize(path.size() * 2);
  }
}

namespace {

IdentityFacts current_identity_facts() {
  IdentityFacts facts;
  facts.service_name_variable = environment_text(L"HELPER_SERVICE_NAME");
  facts.pipe_name_variable = environment_text(L"HELPER_PIPE_NAME");
  if (const auto path = own_executable_path()) {
    if (const auto stem = file_stem(*path)) facts.executable_stem = wide_to_utf8_lossy(*stem);
  }
  return facts;
}

}  // namespace

std::string service_name() { return resolve_service_name(current_identity_facts()); }

bool is_dev_mode() { return resolve_dev_mode(current_identity_facts()); }

}  // namespace helper
