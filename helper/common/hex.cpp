#include "common/hex.hpp"

namespace helper {
namespace {

// The offending byte as a character in single quotes, control characters
// escaped so the description stays one readable line.
std::string quoted_character(unsigned char byte) {
  switch (byte) {
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case 0: return "'\\0'";
    default: break;
  }
  if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F) || byte == 0xAD) {
    std::string text = "'\\u{";
    if (byte >= 0x10) text.push_back(hex_digit(byte >> 4));
    text.push_back(hex_digit(byte));
    return text + "}'";
  }
  // A byte is reported as the Latin-1 character of the same value.
  std::string text = "'";
  if (byte < 0x80) {
    text.push_back(static_cast<char>(byte));
  } else {
    text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
  return text + "'";
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(hex_digit(byte >> 4));
    text.push_back(hex_digit(byte));
  }
  return text;
}

Result<void> decode_hex_into(std::string_view text, std::span<std::uint8_t> bytes) {
  if (text.size() % 2 != 0) return Failure{"Odd number of digits"};
  if (bytes.size() < text.size() / 2) return Failure{"Too many digits for the bytes they fill"};
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(static_cast<unsigned char>(text[i]));
    if (high < 0)
      return Failure{"Invalid character " + quoted_character(static_cast<unsigned char>(text[i])) + " at position " +
                     std::to_string(i)};
    const int low = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (low < 0)
      return Failure{"Invalid character " + quoted_character(static_cast<unsigned char>(text[i + 1])) +
                     " at position " + std::to_string(i + 1)};
    bytes[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return success();
}

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.size() / 2);
  auto decoded = decode_hex_into(text, bytes);
  if (!decoded) return std::move(decoded).failure();
  return bytes;
}

}  // namespace helper
