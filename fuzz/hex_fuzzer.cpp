// The hexadecimal decoder on its own: it accepts exactly the texts of an even
// number of hex digits, gives back what to_hex writes for them, and otherwise
// names the first fault the way the key loading logs it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/hex.hpp"

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto decoded = helper::decode_hex(text);

  std::size_t first_bad = text.size();
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!is_hex_digit(text[i])) {
      first_bad = i;
      break;
    }

  if (text.size() % 2 != 0) {
    if (decoded || decoded.error() != "Odd number of digits") std::abort();
    return 0;
  }
  if (first_bad == text.size()) {
    if (!decoded || decoded.value().size() * 2 != text.size()) std::abort();
    std::string lower = text;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (helper::to_hex(decoded.value()) != lower) std::abort();
    return 0;
  }
  const std::string suffix = " at position " + std::to_string(first_bad);
  if (decoded || decoded.error().rfind("Invalid character '", 0) != 0 || decoded.error().size() < suffix.size() ||
      decoded.error().compare(decoded.error().size() - suffix.size(), suffix.size(), suffix) != 0)
    std::abort();
  return 0;
}
