// Bytes as the stand-ins trace them and as the codec tests write them out:
// two lowercase hex digits per byte, in order, nothing between.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace runner_test {

inline std::string LowerHex(std::span<const unsigned char> bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
  return out;
}

// Text as its bytes; a string literal counts without its terminating NUL.
inline std::string LowerHex(std::string_view bytes) {
  return LowerHex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace runner_test
