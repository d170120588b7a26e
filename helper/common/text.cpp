#include "common/text.hpp"

#include <cstdint>

namespace helper {

void append_utf8(std::string& out, std::uint32_t cp) {
  char bytes[4];
  out.append(bytes, static_cast<std::size_t>(put_utf8(bytes, cp) - bytes));
}

namespace {

// Walks UTF-16 units; calls on_unpaired() for a lone surrogate, which returns
// false to stop the conversion.
template <class OnUnpaired>
bool convert_wide(std::wstring_view text, std::string& out, OnUnpaired on_unpaired) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = static_cast<std::uint16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      const std::uint32_t next = static_cast<std::uint16_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (!on_unpaired()) return false;
      append_utf8(out, 0xFFFD);
      continue;
    }
    append_utf8(out, unit);
  }
  return true;
}

}  // namespace

std::string wide_to_utf8_lossy(std::wstring_view text) {
  std::string out;
  convert_wide(text, out, [] { return true; });
  return out;
}

std::optional<std::string> wide_to_utf8(std::wstring_view text) {
  std::string out;
  if (!convert_wide(text, out, [] { return false; })) return std::nullopt;
  return out;
}

std::wstring utf8_to_wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = byte;
    std::size_t len = 1;
    if (byte >= 0xF0) {
      cp = byte & 0x07;
      len = 4;
    } else if (byte >= 0xE0) {
      cp = byte & 0x0F;
      len = 3;
    } else if (byte >= 0xC0) {
      cp = byte & 0x1F;
      len = 2;
    }
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
  }
  return out;
}

namespace {

// Length of the valid prefix and of the invalid sequence after it (0 when the
// whole text is valid, the rest of the text when it ends incomplete).
struct Utf8Scan {
  std::size_t valid_up_to;
  std::size_t error_length;
  bool incomplete;
};

Utf8Scan scan_utf8(std::string_view bytes);

}  // namespace

Result<void> check_utf8(std::string_view bytes) {
  const Utf8Scan scan = scan_utf8(bytes);
  if (scan.incomplete) return Failure{"incomplete utf-8 byte sequence from index " + std::to_string(scan.valid_up_to)};
  if (scan.error_length == 0) return success();
  return Failure{"invalid utf-8 sequence of " + std::to_string(scan.error_length) + " bytes from index " +
                 std::to_string(scan.valid_up_to)};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  for (;;) {
    const Utf8Scan scan = scan_utf8(bytes);
    out.append(bytes.substr(0, scan.valid_up_to));
    if (!scan.incomplete && scan.error_length == 0) return out;
    out += "\xEF\xBF\xBD";
    if (scan.incomplete) return out;
    bytes.remove_prefix(scan.valid_up_to + scan.error_length);
  }
}

namespace {

Utf8Scan scan_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto invalid = [](std::size_t len, std::size_t from) { return Utf8Scan{from, len, false}; };
  auto incomplete = [](std::size_t from) { return Utf8Scan{from, 0, true}; };
  auto is_tail = [](unsigned char b) { return (b & 0xC0) == 0x80; };

  std::size_t i = 0;
  while (i < n) {
    const unsigned char first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    // Width by the lead byte; 0 means the byte can never start a sequence.
    const int width = (first >= 0xC2 && first <= 0xDF) ? 2 : (first >= 0xE0 && first <= 0xEF) ? 3
                                                         : (first >= 0xF0 && first <= 0xF4) ? 4
                                                                                            : 0;
    if (width == 0) return invalid(1, start);
    if (start + 1 >= n) return incomplete(start);
    const unsigned char second = at(start + 1);
    bool second_ok = is_tail(second);
    if (width == 3) {
      second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                  (first >= 0xE1 && first <= 0xEC && is_tail(second)) ||
                  (first == 0xED && second >= 0x80 && second <= 0x9F) || (first >= 0xEE && is_tail(second));
    } else if (width == 4) {
      second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                  (first >= 0xF1 && first <= 0xF3 && is_tail(second)) ||
                  (first == 0xF4 && second >= 0x80 && second <= 0x8F);
    }
    if (!second_ok) return invalid(1, start);
    for (int k = 2; k < width; ++k) {
      if (start + k >= n) return incomplete(start);
      if (!is_tail(at(start + k))) return invalid(static_cast<std::size_t>(k), start);
    }
    i = start + static_cast<std::size_t>(width);
  }
  return Utf8Scan{n, 0, false};
}

}  // namespace

}  // namespace helper
