#include <windows.h>

#include "common/os_error.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "win32/owners.hpp"

namespace helper {

std::string system_message(std::uint32_t code) {
  win32::UniqueLocal<wchar_t> buffer;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  if (length == 0 || !buffer) return {};
  return std::string(trim_trailing_space(wide_to_utf8_lossy(std::wstring_view(buffer.get(), length))));
}

std::string os_error_text(unsigned long win32_code) {
  return system_message(win32_code) + " (os error " + std::to_string(win32_code) + ")";
}

std::string hresult_error_text(unsigned long win32_code) {
  const std::uint32_t hresult = hresult_from_win32(win32_code);
  return hresult_text(system_message(hresult), hresult);
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category()) return os_error_text(static_cast<unsigned long>(error.value()));
  return error.message();
}

Failure Failure::last_os_error(std::string_view context) { return os_error(GetLastError(), context); }

Failure Failure::os_error(unsigned long code, std::string_view context) {
  // A call that failed without setting an error still says what failed.
  if (code == 0) return Failure(std::string(context), 0, os_error_text(0ul));
  return Failure(std::string(context), code);
}

}  // namespace helper
