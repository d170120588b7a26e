#pragma once
// Hexadecimal digits, in the one table the helper writes them from.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace helper {

// The lower-case digit of a value 0-15.
constexpr char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0x0F]; }

// 0-15 for a digit of either case, -1 for anything else.
constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Hexadecimal to bytes. Failures: "Odd number of digits", or
// "Invalid character 'c' at position N" for the first byte that is no digit.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);
// The same into `bytes`, which holds text.size() / 2 bytes: for secrets,
// whose owner wipes what was decoded before a failure.
Result<void> decode_hex_into(std::string_view text, std::span<std::uint8_t> bytes);

}  // namespace helper
