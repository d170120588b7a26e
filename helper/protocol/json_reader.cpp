/*
 * Reads JSON text in one forward pass straight into typed records, without building a tree. A
 * single index moves over the text, and the methods look at the byte there or step past it. A
 * method that fails stores an Error and returns false, which its callers hand straight up.
 * read_record drives the rest: a RecordSpec names the members, its `read` callback reads the known
 * ones through the typed methods, and unknown object members are checked for syntax and dropped.
 * finish belongs at the end, to refuse anything after the value.
 */
#include "protocol/json_reader.hpp"

#include "common/hex.hpp"
#include "common/text.hpp"
#include "protocol/string_scan.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace helper::json {
namespace {

#include "protocol/pow10.inc"

// Takes an int so that the negative value for the end of the text is simply no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

using scan::kStop;
using scan::plain_run_end;

// a * 10 + b would exceed max
template <class T>
bool overflows(T a, T b, T max) {
  // Compares by division, as computing a * 10 + b could itself overflow. For the 64-bit maximum
  // 18446744073709551615, a = 1844674407370955161 still takes b = 5 but not b = 6.
  return a >= max / 10 && (a > max / 10 || b > max % 10);
}

constexpr char kEofValue[] = "EOF while parsing a value";
constexpr char kEofString[] = "EOF while parsing a string";
constexpr char kEofObject[] = "EOF while parsing an object";
constexpr char kEofList[] = "EOF while parsing a list";
constexpr char kInvalidNumber[] = "invalid number";
constexpr char kOutOfRange[] = "number out of range";
constexpr char kControlCharacter[] = "control character (\\u0000-\\u001F) found while parsing a string";

}  // namespace

std::string Error::message() const {
  // Errors made from a description alone, such as a missing field, have no position until
  // `positioned` gives them one.
  if (!positioned) return description;
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe_float(double value) {
  // Shortest digits that read back as the same double, written out without
  // an exponent, with ".0" when there is no fraction.
  char buffer[64];
  // Gives the form d.ddde+xx, at most 24 characters for a double. The digits and the exponent are
  // then taken apart and the point is placed anew: 1234.5 arrives as 1.2345e+03, so the digits are
  // 12345 and `point` is 4.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits.push_back(c);
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    // 0.05 is 5e-02: `point` is -1, so one zero goes between "0." and the digit 5.
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    // 1500 is 1.5e+03: the digits 15 are padded with point - count = 2 zeros, which gives 1500.0.
    // Zero itself comes out as 0.0 this way.
    out += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(number.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(number.i) + "`";
    case Number::Kind::Float: break;
  }
  return "floating point `" + describe_float(number.f) + "`";
}

// Quotes a value for an error message with its control characters made visible. Other bytes, those
// of multi-byte UTF-8 characters included, pass through unchanged.
std::string describe_string(std::string_view value) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    unsigned code = 0;
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // UTF-8 writes U+0080 to U+009F as C2 followed by a byte equal to the code point, so that
      // second byte is the code and is stepped over here.
      code = static_cast<unsigned char>(value[++i]);  // a C1 control character
    } else {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out += "\\u{";
    if (code >= 0x10) out.push_back(hex_digit(code >> 4));
    out.push_back(hex_digit(code));
    out.push_back('}');
  }
  out.push_back('"');
  return out;
}

// ---- positions and errors ----

Error Reader::error_at(std::size_t index, std::string description) const {
  std::size_t line = anchor_.line;
  std::size_t column = anchor_.column;
  for (std::size_t i = anchor_.index; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error{std::move(description), true, line, column};
}

Error Reader::at_peek(std::string description) const {
  // Counts the byte being looked at as already read, so the column includes the offending
  // character. At the end of the text there is none to add.
  return error_at(index_ + 1 < text_.size() ? index_ + 1 : text_.size(), std::move(description));
}

Error Reader::positioned(Error error) const {
  // A position already set is the more exact one and is kept.
  if (error.positioned) return error;
  return here(std::move(error.description));
}

// Returns false so that a caller can store the error and leave in one statement.
bool Reader::fail(Error error) {
  error_ = std::move(error);
  return false;
}

int Reader::skip_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    // The byte is returned as 0 to 255 and not consumed; that keeps bytes above 127 distinct from
    // the -1 for the end.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

// The caller has eaten the first letter. What follows the word is not looked at: in `nullx` the x
// is refused by whichever step next expects a comma, a bracket or the end.
bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next();
    if (c < 0) return fail(here(kEofValue));
    if (c != static_cast<unsigned char>(expected)) return fail(here("expected ident"));
  }
  return true;
}

// ---- numbers ----

bool Reader::parse_integer(bool positive, Number& out) {
  // A minus sign has been eaten by the caller and arrives as `positive` = false.
  const int c = next();
  if (c < 0) return fail(here(kEofValue));
  if (c == '0') {
    if (is_digit(peek())) return fail(at_peek(kInvalidNumber));  // only one leading zero
    return parse_number_tail(positive, 0, out);
  }
  if (c >= '1' && c <= '9') {
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    for (;;) {
      const int p = peek();
      if (!is_digit(p)) return parse_number_tail(positive, significand, out);
      const auto digit = static_cast<std::uint64_t>(p - '0');
      if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        double value = 0;
        // The digit that does not fit is still unread, so parse_long_integer counts it.
        // 18446744073709551616 goes on as 1844674407370955161 with one digit left, and becomes
        // that number times 10 as a double.
        if (!parse_long_integer(positive, significand, value)) return false;
        out = Number{Number::Kind::Float, 0, 0, value};
        return true;
      }
      eat();
      significand = significand * 10 + digit;
    }
  }
  return fail(here(kInvalidNumber));
}

bool Reader::parse_number_tail(bool positive, std::uint64_t significand, Number& out) {
  const int p = peek();
  double value = 0;
  if (p == '.') {
    if (!parse_decimal(positive, significand, 0, value)) return false;
    out = Number{Number::Kind::Float, 0, 0, value};
  } else if (p == 'e' || p == 'E') {
    if (!parse_exponent(positive, significand, 0, value)) return false;
    out = Number{Number::Kind::Float, 0, 0, value};
  } else if (positive) {
    out = Number{Number::Kind::Unsigned, significand, 0, 0};
  } else {
    // Negated in unsigned arithmetic, where wrapping is defined. 5 becomes -5, and
    // 9223372036854775808 becomes the smallest signed value; 9223372036854775809 wraps to a
    // positive number, which the test below sends to a float.
    const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
    // -0 and magnitudes beyond the signed range become floats.
    if (negated >= 0)
      out = Number{Number::Kind::Float, 0, 0, -static_cast<double>(significand)};
    else
      out = Number{Number::Kind::Signed, 0, negated, 0};
  }
  return true;
}

// The significand is full, so each further integer digit is dropped and only raises the exponent
// by one.
bool Reader::parse_long_integer(bool positive, std::uint64_t significand, double& out) {
  int exponent = 0;
  for (;;) {
    const int p = peek();
    if (is_digit(p)) {
      eat();
      ++exponent;
    } else if (p == '.') {
      return parse_decimal(positive, significand, exponent, out);
    } else if (p == 'e' || p == 'E') {
      return parse_exponent(positive, significand, exponent, out);
    } else {
      return float_from_parts(positive, significand, exponent, out);
    }
  }
}

bool Reader::parse_decimal(bool positive, std::uint64_t significand, int exponent, double& out) {
  eat();  // '.'
  bool any_digit = false;
  while (is_digit(peek())) {
    const auto digit = static_cast<std::uint64_t>(peek() - '0');
    eat();
    any_digit = true;
    if (overflows<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      while (is_digit(peek())) eat();  // further digits cannot change the value
      break;
    }
    // Each fraction digit joins the significand and lowers the exponent: 12.34 arrives with 12 and
    // leaves as 1234 with exponent -2.
    significand = significand * 10 + digit;
    exponent -= 1;
  }
  // `1.` needs a digit after the point; the message tells a wrong character from the end of the
  // text.
  if (!any_digit) return fail(at_peek(peek() >= 0 ? kInvalidNumber : kEofValue));
  const int p = peek();
  if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent, out);
  return float_from_parts(positive, significand, exponent, out);
}

bool Reader::parse_exponent(bool positive, std::uint64_t significand, int starting_exponent, double& out) {
  eat();  // 'e'
  bool positive_exponent = true;
  if (peek() == '+') {
    eat();
  } else if (peek() == '-') {
    eat();
    positive_exponent = false;
  }
  const int c = next();
  if (c < 0) return fail(here(kEofValue));
  if (!is_digit(c)) return fail(here(kInvalidNumber));
  int exponent = c - '0';
  while (is_digit(peek())) {
    const int digit = peek() - '0';
    eat();
    if (overflows<int>(exponent, digit, std::numeric_limits<int>::max()))
      return parse_exponent_overflow(positive, significand == 0, positive_exponent, out);
    exponent = exponent * 10 + digit;
  }
  // Added in a wider type, then clamped, as the sum of two ints may not fit an int. In 1.5e3 the
  // significand is 15 and the starting exponent -1, so the sum is 2 and the value 1500.
  const long long combined = positive_exponent ? static_cast<long long>(starting_exponent) + exponent
                                               : static_cast<long long>(starting_exponent) - exponent;
  const int final_exponent = combined > std::numeric_limits<int>::max()   ? std::numeric_limits<int>::max()
                             : combined < std::numeric_limits<int>::min() ? std::numeric_limits<int>::min()
                                                                          : static_cast<int>(combined);
  return float_from_parts(positive, significand, final_exponent, out);
}

// Reached when the exponent itself does not fit an int. A zero significand or a negative exponent
// makes the value zero, with its sign kept; the remaining digits are eaten so that reading goes on
// after the number.
bool Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent, double& out) {
  if (!zero_significand && positive_exponent) return fail(here(kOutOfRange));  // an error rather than infinity
  while (is_digit(peek())) eat();
  out = positive ? 0.0 : -0.0;
  return true;
}

// Scales the significand by a power of ten, looked up when the table holds it and reached in steps
// of 1e308 for smaller values.
bool Reader::float_from_parts(bool positive, std::uint64_t significand, int exponent, double& out) {
  double value = static_cast<double>(significand);
  for (;;) {
    // The magnitude of the most negative exponent does not fit: treat it as
    // beyond the table.
    const unsigned magnitude = exponent == std::numeric_limits<int>::min()
                                   ? std::numeric_limits<unsigned>::max()
                                   : static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    if (magnitude < std::size(kPow10)) {
      if (exponent >= 0) {
        value *= kPow10[magnitude];
        // A power within the table can still carry the product beyond the largest double, as with
        // 99e307.
        if (std::isinf(value)) return fail(here(kOutOfRange));
      } else {
        value /= kPow10[magnitude];
      }
      break;
    }
    // Zero stays zero under any exponent. This also ends the loop early for a hugely negative
    // exponent, since a few divisions by 1e308 bring any significand down to zero.
    if (value == 0.0) break;
    if (exponent >= 0) return fail(here(kOutOfRange));
    // 5e-310 takes one step here, to 5e-308 with exponent -2, and the table finishes it with a
    // division by 100.
    value /= 1e308;
    exponent += 308;
  }
  out = positive ? value : -value;
  return true;
}

// ---- strings ----

namespace {

// The character a one-letter escape stands for; 0 for "u" and for anything
// that is no escape.
constexpr auto kSimpleEscape = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// 0-15 for a hexadecimal digit of either case, -1 for anything else.
constexpr auto kHexValue = [] {
  std::array<std::int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(hex_value(static_cast<unsigned char>(c)));
  return table;
}();

}  // namespace

// Where the string that starts at `from` ends, or where reading it fails:
// escapes are stepped over, not decoded. Its decoded text is never longer
// than the bytes up to there, so a string is allocated once.
std::size_t Reader::string_extent(std::size_t from) const {
  for (;;) {
    from = plain_run_end(text_, from);
    if (from >= text_.size() || text_[from] != '\\') return from;
    // A backslash as the last byte leaves nothing to step over.
    if (text_.size() - from <= 2) return text_.size();
    from += 2;
  }
}

// Decodes from index_, just after the opening quote, and returns the end of what was written, with
// index_ past the closing quote; on failure it stores the error and returns null. In place, output
// goes into the text being read, which works because no escape decodes to more bytes than it takes
// up. Otherwise `room_end` limits the block copies.
template <bool InPlace>
char* Reader::decode_string(char* write, const char* room_end) {
  const char* const text = text_.data();
  const char* const end = text + text_.size();
  const char* read = text + index_;
  // In place, the text read is overwritten: positions are then counted from
  // the string's start, as its raw bytes hold no line break before the byte
  // that ends a run. `hold(stop)` anchors them at a stop, whose bytes on are
  // still as they came, before anything fails there.
  const std::size_t start = index_;
  Anchor begun;
  if constexpr (InPlace) {
    // Worked out before the first write, while the bytes from the old anchor on are still as they
    // came.
    const Error at_start = error_at(index_, {});
    begun = {index_, at_start.line, at_start.column};
  }
  const auto hold = [&](const char* stop) {
    if constexpr (InPlace) {
      const auto at = static_cast<std::size_t>(stop - text);
      anchor_ = {at, begun.line, begun.column + (at - start)};
    }
  };
  for (;;) {
    // A plain run, a block at a time. A whole block is copied when there is
    // room for it (behind the reading position, in place), and the part up
    // to the stop is kept.
    if (read < end && !kStop[static_cast<unsigned char>(*read)]) {
      while (static_cast<std::size_t>(end - read) >= scan::kBlockBytes) {
        const std::size_t offset = scan::first_stop_in_block(reinterpret_cast<const unsigned char*>(read));
        // In place, a whole block may be copied only when the writing position lags by at least a
        // block: memcpy forbids overlap, and a shorter lag would overwrite text not yet read.
        const bool room = InPlace ? read - write >= static_cast<std::ptrdiff_t>(scan::kBlockBytes)
                                  : room_end - write >= static_cast<std::ptrdiff_t>(scan::kBlockBytes);
        if (room)
          std::memcpy(write, read, scan::kBlockBytes);
        else if (write != read)
          std::memmove(write, read, offset);
        // Only the bytes before the stop count. With a stop at offset 5 a full block may have been
        // copied, but both positions advance by 5 and later output covers the surplus.
        write += offset;
        read += offset;
        if (offset < scan::kBlockBytes) break;
      }
      while (read < end && !kStop[static_cast<unsigned char>(*read)]) *write++ = *read++;
    }
    const char* const stop = read;
    // The text ended inside the string, before its closing quote or an
    // escape's letter.
    const auto ended_inside = [&] {
      hold(stop);
      index_ = text_.size();
      fail(here(kEofString));
      return nullptr;
    };
    if (read == end) return ended_inside();
    const char c = *read++;
    if (c == '"') {
      index_ = static_cast<std::size_t>(read - text);
      // The bytes before the closing quote may be overwritten by now, so later positions are
      // counted from just after it.
      hold(read);
      return write;
    }
    // A run ends at a quote, a backslash or a control character, and the first two are dealt with,
    // so this is a raw control character.
    if (c != '\\') {
      hold(stop);
      index_ = static_cast<std::size_t>(read - text);
      fail(here(kControlCharacter));
      return nullptr;
    }
    if (read == end) return ended_inside();
    const char letter = *read++;
    if (const char plain = kSimpleEscape[static_cast<unsigned char>(letter)]; plain != 0) {
      *write++ = plain;
      continue;
    }
    if (letter == 'u' && end - read >= 4) {
      // Four good digits of a character outside the surrogates: at once.
      // Anything else takes the way below, which knows every failure.
      const auto digit = [read](int k) { return kHexValue[static_cast<unsigned char>(read[k])]; };
      const int a = digit(0), b = digit(1), c2 = digit(2), d = digit(3);
      if ((a | b | c2 | d) >= 0 && (a != 0xD || b < 8)) {
        write = put_utf8(write, static_cast<std::uint32_t>(a << 12 | b << 8 | c2 << 4 | d));
        read += 4;
        continue;
      }
    }
    hold(stop);
    // The slower path works on index_ and not on `read`, so the two are matched here and again
    // after it succeeds.
    index_ = static_cast<std::size_t>(read - text);
    if (letter != 'u') {
      fail(here("invalid escape"));
      return nullptr;
    }
    if (!decode_unicode_escape(write)) return nullptr;
    read = text + index_;
  }
}

// Appends to `out` and expects the opening quote to have been eaten.
bool Reader::parse_string_content(std::string& out) {
  const std::size_t run_end = plain_run_end(text_, index_);
  // Most strings hold no escape: they are copied as they stand.
  if (run_end < text_.size() && text_[run_end] == '"') {
    out.append(text_.data() + index_, run_end - index_);
    index_ = run_end + 1;
    return true;
  }
  // Decoded straight into the string's own bytes: the text is never longer
  // than its escaped form (a \u escape of 6 or 12 bytes makes at most 4),
  // so `out` is sized once to that bound and cut to what was written.
  const std::size_t base = out.size();
  // For a\nb, written with its escape, the bound is 4 bytes and 3 are used; the resize below
  // removes the rest.
  out.resize(base + (string_extent(run_end) - index_));
  const char* written = decode_string<false>(out.data() + base, out.data() + out.size());
  // After a failure `out` is cut back to what it held before the call.
  out.resize(written != nullptr ? static_cast<std::size_t>(written - out.data()) : base);
  return written != nullptr;
}

// Reads a string without allocating: the decoded bytes are packed at the front of the text buffer,
// behind those of earlier calls. `writable_` has to be the same memory as `text_`, since
// decode_string measures the gap between the two positions. The view lasts no longer than that
// buffer.
bool Reader::read_string_to_front(std::string_view& out) {
  const int c = skip_whitespace();
  if (c < 0) return fail(at_peek(kEofValue));
  if (c != '"') return fail(invalid_type_here("a string"));
  eat();
  // Whatever was written to the front lies behind the opening quote read.
  char* const front = writable_ + front_end_;
  const char* written = decode_string<true>(front, nullptr);
  if (written == nullptr) return false;
  out = std::string_view(front, static_cast<std::size_t>(written - front));
  // Moved only on success, so the next string starts right after this one and leaves its view
  // intact.
  front_end_ = static_cast<std::size_t>(written - writable_);
  return true;
}

bool Reader::decode_hex_escape(std::uint16_t& out) {
  if (index_ + 4 > text_.size()) {
    // Moved to the end so that the error is placed where the text ran out.
    index_ = text_.size();
    return fail(here(kEofString));
  }
  unsigned value = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(static_cast<unsigned char>(text_[index_]));
    // Stepped over before the digit is judged, so a bad one is included in the reported column.
    ++index_;
    if (digit < 0) return fail(here("invalid escape"));
    // For `00e9` the value runs 0, 0, 14 and then 14 * 16 + 9 = 233.
    value = (value << 4) + static_cast<unsigned>(digit);
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

// From just after "\u": the character, written as UTF-8 (no more bytes than
// the escape took).
bool Reader::decode_unicode_escape(char*& write) {
  std::uint16_t first = 0;
  if (!decode_hex_escape(first)) return false;
  // A trailing surrogate cannot come first; the same message serves this case and a leading one
  // without its partner.
  if (first >= 0xDC00 && first <= 0xDFFF) return fail(here("lone leading surrogate in hex escape"));
  if (first < 0xD800 || first > 0xDBFF) {
    write = put_utf8(write, first);
    return true;
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    const int p = peek();
    if (p < 0) return fail(here(kEofString));
    eat();
    if (p != expected) return fail(here("unexpected end of hex escape"));
  }
  std::uint16_t second = 0;
  if (!decode_hex_escape(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail(here("lone leading surrogate in hex escape"));
  // Each half carries 10 bits. For D83D and DE00 that is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // so 12 bytes of escapes become 4 of UTF-8.
  write = put_utf8(write, 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) + (second - 0xDC00u));
  return true;
}

// Applies the checks for quotes, control characters and escape syntax but stores nothing.
// Surrogate pairing is not checked, so a lone one passes in a skipped string.
bool Reader::skip_string_content() {
  for (;;) {
    index_ = plain_run_end(text_, index_);
    if (index_ == text_.size()) return fail(here(kEofString));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return true;
    }
    if (c != '\\') return fail(here(kControlCharacter));
    ++index_;
    if (!skip_escape()) return false;
  }
}

bool Reader::skip_escape() {
  const int c = next();
  if (c == -1) return fail(here(kEofString));
  if (kSimpleEscape[static_cast<unsigned char>(c)] != 0) return true;
  if (c == 'u') {
    // Only the syntax of a skipped escape matters, not what it encodes.
    std::uint16_t unused = 0;
    return decode_hex_escape(unused);
  }
  return fail(here("invalid escape"));
}

// ---- skipping values of unknown members ----

bool Reader::skip_integer() {
  const int c = next();
  if (c == '0') {
    if (is_digit(peek())) return fail(at_peek(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return fail(here(kInvalidNumber));
  }
  const int p = peek();
  if (p == '.') return skip_decimal();
  if (p == 'e' || p == 'E') return skip_exponent();
  return true;
}

bool Reader::skip_decimal() {
  eat();
  bool any_digit = false;
  while (is_digit(peek())) {
    eat();
    any_digit = true;
  }
  if (!any_digit) return fail(at_peek(kInvalidNumber));
  const int p = peek();
  if (p == 'e' || p == 'E') return skip_exponent();
  return true;
}

bool Reader::skip_exponent() {
  eat();
  if (peek() == '+' || peek() == '-') eat();
  // `next` consumes the first digit, which makes at least one compulsory after the sign.
  if (!is_digit(next())) return fail(here(kInvalidNumber));
  while (is_digit(peek())) eat();
  return true;
}

// Skips one value of any depth without recursion, so nesting costs a byte of heap per level and no
// call stack. Each pass of the outer loop reads the start of one value; the inner loop then closes
// finished containers until a comma or a first element leads to the next value. In [1,[2]] the
// outer bracket is pushed when the inner one opens and popped when that closes; the last bracket
// finds the stack empty and ends the skip.
bool Reader::skip_value() {
  // Open brackets live on an explicit stack; `enclosing` is the innermost one
  // that has not yet been pushed.
  std::string open;
  int enclosing = 0;
  for (;;) {
    const int c = skip_whitespace();
    int frame = 0;
    switch (c) {
      case -1: return fail(at_peek(kEofValue));
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '-': eat(); if (!skip_integer()) return false; break;
      case '"': eat(); if (!skip_string_content()) return false; break;
      case '[':
      case '{':
        if (enclosing != 0) open.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        eat();
        // Non-zero only for a container just opened; a scalar leaves it 0 and takes the way below,
        // back to the container around it.
        frame = c;
        break;
      default:
        if (!is_digit(c)) return fail(at_peek("expected value"));
        if (!skip_integer()) return false;
        break;
    }

    bool accept_comma = false;
    if (frame == 0) {
      if (enclosing != 0) {
        frame = enclosing;
        enclosing = 0;
      } else if (!open.empty()) {
        frame = static_cast<unsigned char>(open.back());
        open.pop_back();
      } else {
        return true;  // a scalar at the top: done
      }
      // A comma is allowed only after an element, so `[,` is refused.
      accept_comma = true;
    }

    for (;;) {
      const int p = skip_whitespace();
      if (p == ',' && accept_comma) {
        eat();
        // A closing bracket right after the comma is not accepted: the outer loop wants a value
        // there, or a key in an object, so `[1,]` fails.
        break;
      }
      const bool closes = (p == ']' && frame == '[') || (p == '}' && frame == '{');
      if (!closes) {
        if (p < 0) return fail(at_peek(frame == '[' ? kEofList : kEofObject));
        if (accept_comma) return fail(at_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
        break;  // the first element of a new container
      }
      eat();
      // The container just closed was the outermost one, and so the whole value.
      if (open.empty()) return true;
      frame = static_cast<unsigned char>(open.back());
      open.pop_back();
      accept_comma = true;
    }

    // The key and the colon are read here so that the outer loop finds itself at a value in arrays
    // and objects alike.
    if (frame == '{') {
      const int p = skip_whitespace();
      if (p != '"') return fail(at_peek(p < 0 ? kEofObject : "key must be a string"));
      eat();
      if (!skip_string_content()) return false;
      if (!expect_colon()) return false;
    }
    enclosing = frame;
  }
}

// ---- typed members ----

Error Reader::invalid_type_here(std::string_view expecting) {
  std::string found;
  switch (peek()) {
    case 'n': eat(); if (!parse_ident("ull")) return error_; found = "null"; break;
    case 't': eat(); if (!parse_ident("rue")) return error_; found = "boolean `true`"; break;
    case 'f': eat(); if (!parse_ident("alse")) return error_; found = "boolean `false`"; break;
    case '"': {
      eat();
      std::string value;
      if (!parse_string_content(value)) return error_;
      found = describe_string(value);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      // Kept before the sign is eaten, because the test for a minus is needed again for
      // parse_integer.
      const int c = peek();
      if (c != '-' && !is_digit(c)) return at_peek("expected value");
      if (c == '-') eat();
      Number number;
      if (!parse_integer(c != '-', number)) return error_;
      found = describe_number(number);
      break;
    }
  }
  return here("invalid type: " + found + ", expected " + std::string(expecting));
}

// `max` is inclusive. With a maximum of 255, 300 and -1 are invalid values, whereas 3.0 is an
// invalid type. `out` is written only on success.
bool Reader::read_unsigned(std::uint64_t max, std::string_view expecting, std::uint64_t& out) {
  const int c = skip_whitespace();
  if (c < 0) return fail(at_peek(kEofValue));
  if (c != '-' && !is_digit(c)) return fail(invalid_type_here(expecting));
  if (c == '-') eat();
  Number number;
  if (!parse_integer(c != '-', number)) return false;
  switch (number.kind) {
    case Number::Kind::Unsigned:
      if (number.u <= max) {
        out = number.u;
        return true;
      }
      break;
    case Number::Kind::Signed:
      if (number.i >= 0 && static_cast<std::uint64_t>(number.i) <= max) {
        out = static_cast<std::uint64_t>(number.i);
        return true;
      }
      break;
    case Number::Kind::Float:
      // Whole numbers beyond 64 bits arrive here too, as parse_integer turns them into floats.
      return fail(here("invalid type: " + describe_number(number) + ", expected " + std::string(expecting)));
  }
  return fail(here("invalid value: " + describe_number(number) + ", expected " + std::string(expecting)));
}

bool Reader::read_string(std::string& out) {
  const int c = skip_whitespace();
  if (c < 0) return fail(at_peek(kEofValue));
  if (c != '"') return fail(invalid_type_here("a string"));
  eat();
  // Needed because parse_string_content appends.
  out.clear();
  return parse_string_content(out);
}

bool Reader::read_optional_string(std::optional<std::string>& out) {
  if (skip_whitespace() == 'n') {
    eat();
    if (!parse_ident("ull")) return false;
    out.reset();
    return true;
  }
  // Anything but null must be a string. The value is created before it is read, so after a failure
  // `out` holds a string and is not empty.
  out.emplace();
  return read_string(*out);
}

bool Reader::read_bool(bool& out) {
  const int c = skip_whitespace();
  if (c < 0) return fail(at_peek(kEofValue));
  if (c != 't' && c != 'f') return fail(invalid_type_here("a boolean"));
  eat();
  if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
  out = c == 't';
  return true;
}

bool Reader::read_null() {
  const int c = skip_whitespace();
  if (c < 0) return fail(at_peek(kEofValue));
  if (c != 'n') return fail(invalid_type_here("null"));
  eat();
  return parse_ident("ull");
}

bool Reader::read_string_list(std::string_view expecting, std::vector<std::string>& out) {
  const int c = skip_whitespace();
  if (c < 0) return fail(at_peek(kEofValue));
  if (c != '[') return fail(invalid_type_here(expecting));
  eat();
  out.clear();
  for (;;) {
    int p = skip_whitespace();
    if (p == ']') {
      eat();
      return true;
    }
    // The list itself tells whether a comma is due: once it holds an element, one must come before
    // the next.
    if (!out.empty()) {
      if (p != ',') return fail(at_peek(p < 0 ? kEofList : "expected `,` or `]`"));
      eat();
      p = skip_whitespace();
      // Tested here because the check at the top of the loop would take this bracket for a regular
      // end.
      if (p == ']') return fail(at_peek("trailing comma"));
    }
    if (p < 0) return fail(at_peek(kEofList));
    // The element is added before it is read, so a failed read leaves it in the list.
    if (!read_string(out.emplace_back())) return false;
  }
}

bool Reader::expect_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  return fail(at_peek(c < 0 ? kEofObject : "expected `:`"));
}

bool Reader::end_object() {
  const int c = skip_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  // Reached with a comma when member reading stopped in front of it, which gets a message of its
  // own.
  if (c == ',') return fail(at_peek("trailing comma"));
  return fail(at_peek(c < 0 ? kEofObject : "trailing characters"));
}

bool Reader::end_array() {
  const int c = skip_whitespace();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    // The comma is eaten to see what follows it: `[1,]` has a trailing comma, while a further
    // value means more elements than the record takes.
    eat();
    return fail(at_peek(skip_whitespace() == ']' ? "trailing comma" : "trailing characters"));
  }
  return fail(at_peek(c < 0 ? kEofList : "trailing characters"));
}

// Accepts a record as an object, with members found by name, or as an array, with members taken in
// the spec's order.
bool Reader::read_record(const RecordSpec& spec, void* record) {
  const int c = skip_whitespace();
  if (c < 0) return fail(at_peek(kEofValue));
  if (c != '[' && c != '{') return fail(invalid_type_here(spec.expecting));
  eat();
  const bool members_ok = c == '{' ? read_object_members(spec, record) : read_array_members(spec, record);
  // Saved because the attempt to read the closing bracket may overwrite error_. The member's error
  // takes precedence over one about the bracket.
  Error members_error = error_;
  // The closing bracket is consumed even after a member failed, so that the
  // position reported for a record-level failure lies after the record.
  const bool closed = c == '{' ? end_object() : end_array();
  if (!members_ok) return fail(positioned(std::move(members_error)));
  if (!closed) return false;
  return true;
}

bool Reader::read_object_members(const RecordSpec& spec, void* record) {
  // One flag per member of the spec, so a spec may have at most 8 members.
  bool seen[8] = {};
  bool first = true;
  std::string key;
  for (;;) {
    int c = skip_whitespace();
    // The bracket is left unread for end_object.
    if (c == '}') break;
    if (c == ',' && !first) {
      eat();
      c = skip_whitespace();
    } else if (c >= 0) {
      if (!first) return fail(at_peek("expected `,` or `}`"));
      first = false;
    } else {
      return fail(at_peek(kEofObject));
    }
    if (c != '"') {
      if (c == '}') return fail(at_peek("trailing comma"));
      return fail(at_peek(c < 0 ? kEofValue : "key must be a string"));
    }
    eat();
    key.clear();
    if (!parse_string_content(key)) return false;

    std::size_t index = 0;
    while (index < spec.member_count && spec.members[index].name != key) ++index;
    if (index == spec.member_count) {
      // Unknown names are skipped and not tracked, so only known members can be reported as
      // duplicates.
      if (!expect_colon() || !skip_value()) return false;
      continue;
    }
    // Made without a position; read_record adds one after it has tried to read the closing
    // bracket.
    if (seen[index]) return fail(Error{"duplicate field `" + std::string(spec.members[index].name) + "`"});
    if (!expect_colon() || !spec.read(*this, record, index)) return false;
    seen[index] = true;
  }
  for (std::size_t index = 0; index < spec.member_count; ++index) {
    // Optional members that are absent keep whatever the record held before the call.
    if (!seen[index] && !spec.members[index].optional_in_object)
      return fail(Error{"missing field `" + std::string(spec.members[index].name) + "`"});
  }
  return true;
}

// Takes the elements in member order. When the array ends early, the loop runs on over the
// remaining members, each of which must be optional. With three members of which the last is
// optional, two elements pass and one fails with "invalid length 1". Surplus elements are left for
// end_array to refuse.
bool Reader::read_array_members(const RecordSpec& spec, void* record) {
  bool first = true;
  for (std::size_t index = 0; index < spec.member_count; ++index) {
    int c = skip_whitespace();
    if (c != ']') {
      if (c == ',' && !first) {
        eat();
        c = skip_whitespace();
      } else if (c >= 0) {
        if (!first) return fail(at_peek("expected `,` or `]`"));
        first = false;
      } else {
        return fail(at_peek(kEofList));
      }
      if (c == ']') return fail(at_peek("trailing comma"));
      if (c < 0) return fail(at_peek(kEofValue));
      if (!spec.read(*this, record, index)) return false;
      continue;
    }
    if (!spec.members[index].optional_in_array)
      return fail(Error{"invalid length " + std::to_string(index) + ", expected " + std::string(spec.expecting_array)});
  }
  return true;
}

// White space after the value is allowed, anything else is an error. No other method here checks
// this for the whole text.
bool Reader::finish() {
  if (skip_whitespace() >= 0) return fail(at_peek("trailing characters"));
  return true;
}

}  // namespace helper::json
