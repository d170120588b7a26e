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
