#include <windows.h>

#include "common/os_error.hpp"
#include "common/text.hpp"

namespace helper {

std::string os_error_text(unsigned long win32_code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      win32_code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text = wide_to_utf8_lossy(std::wstring_view(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  return text + " (os error " + std::to_string(win32_code) + ")";
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category()) return os_error_text(static_cast<unsigned long>(error.value()));
  return error.message();
}

}  // namespace helper
