#pragma once
// UTF-8 and UTF-16 conversions that touch no operating system.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, std::uint32_t code_point);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string wide_to_utf8_lossy(std::wstring_view text);
// UTF-16 to UTF-8; nothing when the text holds an unpaired surrogate.
std::optional<std::string> wide_to_utf8(std::wstring_view text);
// UTF-8 (assumed valid) to UTF-16.
std::wstring utf8_to_wide(std::string_view text);

// Empty when `bytes` is valid UTF-8, otherwise the description
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace helper
