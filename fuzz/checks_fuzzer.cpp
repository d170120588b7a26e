// The core argument and path rules on arbitrary text. Whatever they accept
// must hold the properties the core relies on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "core/checks.hpp"

namespace {

bool has_forbidden_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || std::string_view("\"$&*;<>?|`").find(static_cast<char>(c)) != std::string_view::npos)
      return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;  // C1
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!helper::check_utf8(text)) return 0;  // request texts are decoded JSON strings
  const bool path_ok = helper::check_path(text).ok();
  if (path_ok && text.size() < 3) std::abort();  // no absolute path is that short
  if (path_ok && text.find("\\..\\") != std::string_view::npos) std::abort();

  if (helper::check_core_arg(text)) {
    if (!helper::is_port_number(text)) {
      // An accepted socket path: absolute, free of shell characters, named .sock.
      if (!path_ok || has_forbidden_character(text) || text.size() < 5 || text.substr(text.size() - 5) != ".sock" ||
          text.front() == '-')
        std::abort();
    }
  }
  return 0;
}
