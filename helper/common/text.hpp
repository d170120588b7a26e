#pragma once
// Text forms that touch no operating system: UTF-8 and UTF-16 conversions,
// UTF-8 validation and ASCII case folding.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace helper {

// Appends the UTF-8 form of one code point.
// Writes a code point as UTF-8 (1 to 4 bytes) from `out` on; returns the
// end. Inline: the reader decodes \u escapes with it straight into its output.
inline char* put_utf8(char* out, std::uint32_t code) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | code >> 6);
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xE0 | code >> 12);
    *out++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | code >> 18);
    *out++ = static_cast<char>(0x80 | (code >> 12 & 0x3F));
    *out++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}
void append_utf8(std::string& out, std::uint32_t code_point);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string wide_to_utf8_lossy(std::wstring_view text);
// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate.
std::optional<std::string> wide_to_utf8(std::wstring_view text);
// UTF-8 (assumed valid) to UTF-16.
std::wstring utf8_to_wide(std::string_view text);

// Succeeds when `bytes` is valid UTF-8, otherwise fails with
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
Result<void> check_utf8(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ASCII A-Z to a-z; every other unit, non-ASCII letters included, as it is.
template <class Char>
constexpr Char fold_ascii(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

// Equal length, and equal unit by unit once ASCII letters are folded.
template <class Char>
constexpr bool equal_ascii_case_insensitive(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](Char x, Char y) { return fold_ascii(x) == fold_ascii(y); });
}
constexpr bool equal_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return equal_ascii_case_insensitive<char>(a, b);
}
constexpr bool equal_ascii_case_insensitive(std::wstring_view a, std::wstring_view b) {
  return equal_ascii_case_insensitive<wchar_t>(a, b);
}

}  // namespace helper
