#include "common/os_error.hpp"

#include <cstdio>

namespace helper {

std::string_view trim_trailing_space(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::uint32_t hresult_from_win32(std::uint32_t code) {
  if (static_cast<std::int32_t>(code) <= 0) return code;
  return 0x80070000u | (code & 0xFFFFu);
}

std::string hresult_text(std::string_view system_message, std::uint32_t hresult) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hresult));
  system_message = trim_trailing_space(system_message);
  if (system_message.empty()) return hex;
  return std::string(system_message) + " (" + hex + ")";
}

}  // namespace helper
