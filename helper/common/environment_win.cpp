#include <windows.h>

#include "common/environment.hpp"
#include "common/grow_buffer.hpp"
#include "common/text.hpp"

namespace helper {

std::optional<std::wstring> environment_variable(const wchar_t* name) {
  bool set_but_empty = false;
  auto value = read_growing<wchar_t>([&](wchar_t* data, std::size_t capacity) -> std::size_t {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(name, data, static_cast<DWORD>(capacity));
    // Zero is also the length of a variable set to the empty text.
    if (length == 0) set_but_empty = GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    return length;
  });
  if (set_but_empty) return std::wstring();
  return value;
}

std::optional<std::string> environment_text(const wchar_t* name) {
  const auto value = environment_variable(name);
  if (!value) return std::nullopt;
  return wide_to_utf8(*value);
}

std::optional<std::wstring> own_executable_path() {
  // A path that fills the buffer may have been cut: the size is returned then.
  return read_growing<wchar_t>([](wchar_t* data, std::size_t capacity) -> std::size_t {
    return GetModuleFileNameW(nullptr, data, static_cast<DWORD>(capacity));
  });
}

}  // namespace helper
