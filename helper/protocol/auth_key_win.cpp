/*
 * Reads a secret environment variable as UTF-8. The value passes through SecretString buffers
 * alone, so that each is wiped when it is replaced or dropped.
 */
#include <windows.h>

#include "protocol/auth_key.hpp"

namespace helper {

std::optional<SecretString<char>> secret_environment_text(const wchar_t* name) {
  SecretString<wchar_t> wide;
  // The variable can change between the size and the read: read until it fits.
  DWORD needed = 0;
  for (;;) {
    // A length of 0 means either an unset variable or an empty one, and only the last error tells
    // them apart; a stale code must not be mistaken for the answer.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(name, wide.get().data(), static_cast<DWORD>(wide.get().size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      wide.get().clear();
      break;
    }
    // On success the length leaves out the terminator and is below the buffer's size; otherwise it
    // is the size needed, terminator included.
    if (length < wide.get().size()) {
      wide.get().resize(length);
      break;
    }
    if (length <= needed) return std::nullopt;  // a value that keeps growing
    needed = length;
    wide = SecretString<wchar_t>(std::wstring(length, L'\0'));
  }
  SecretString<char> text;
  // WideCharToMultiByte treats a length of zero as an error, so an empty value is returned before
  // it.
  if (wide.get().empty()) return text;
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.get().data(),
                                       static_cast<int>(wide.get().size()), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  text.get().resize(static_cast<std::size_t>(size));
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.get().data(), static_cast<int>(wide.get().size()),
                          text.get().data(), size, nullptr, nullptr) != size)
    return std::nullopt;
  return text;
}

}  // namespace helper
