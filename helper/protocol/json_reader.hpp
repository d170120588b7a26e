#pragma once
// A strict single-pass JSON reader for the helper's records. It never
// recurses on the input: records nest two levels at most, and values of
// unknown members are skipped with an explicit stack, so a frame of deeply
// nested brackets costs memory proportional to its size, not stack.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace helper::json {

struct Error {
  std::string description;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;

  // description, plus " at line L column C" once a position is known.
  std::string message() const;
};

struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// The reader's wording of an offending value.
std::string describe_number(const Number& number);
std::string describe_float(double value);
std::string describe_string(std::string_view value);

class Reader;

// How a record member is read: a function that reads the member's value into
// the record. `index` is the member's position in the record's declaration.
using ReadMember = bool (*)(Reader& reader, void* record, std::size_t index);

struct MemberSpec {
  std::string_view name;
  // Absent from an object, or missing at the end of the array form: keep the
  // record's default value instead of failing.
  bool optional_in_object = false;
  bool optional_in_array = false;
};

struct RecordSpec {
  std::string_view expecting;        // "struct HelperRequest"
  std::string_view expecting_array;  // "struct HelperRequest with 5 elements"
  const MemberSpec* members;
  std::size_t member_count;
  ReadMember read;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  // Over text the reader may overwrite: read_string_to_front decodes strings
  // into its first bytes, behind what has been read.
  explicit Reader(std::span<char> writable) : text_(writable.data(), writable.size()), writable_(writable.data()) {}

  const Error& error() const { return error_; }

  // Member readers: each reads one value (leading whitespace included).
  bool read_unsigned(std::uint64_t max, std::string_view expecting, std::uint64_t& out);
  bool read_string(std::string& out);
  // Reads a string into the writable text's first bytes not yet taken, over
  // text already read, so that a long string needs no block of its own.
  // `out` views the decoded bytes; they stay until the text is overwritten.
  bool read_string_to_front(std::string_view& out);
  bool read_optional_string(std::optional<std::string>& out);
  bool read_bool(bool& out);
  bool read_null();
  // An array of strings; any other value is refused as not `expecting`.
  bool read_string_list(std::string_view expecting, std::vector<std::string>& out);
  bool read_record(const RecordSpec& spec, void* record);

  // The first character of the next value, whitespace skipped, or -1 at the
  // end: a member that takes values of several kinds chooses its reader by it.
  int peek_value() { return skip_whitespace(); }

  // After the document: only whitespace may follow.
  bool finish();

 private:
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  void eat() { ++index_; }
  int next() { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : -1; }
  int skip_whitespace();

  Error error_at(std::size_t index, std::string description) const;
  // At the last character read, or at the one just peeked.
  Error here(std::string description) const { return error_at(index_, std::move(description)); }
  Error at_peek(std::string description) const;
  Error positioned(Error error) const;
  bool fail(Error error);

  bool parse_ident(std::string_view rest);
  bool parse_integer(bool positive, Number& out);
  bool parse_number_tail(bool positive, std::uint64_t significand, Number& out);
  bool parse_long_integer(bool positive, std::uint64_t significand, double& out);
  bool parse_decimal(bool positive, std::uint64_t significand, int exponent, double& out);
  bool parse_exponent(bool positive, std::uint64_t significand, int starting_exponent, double& out);
  bool parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent, double& out);
  bool float_from_parts(bool positive, std::uint64_t significand, int exponent, double& out);

  std::size_t string_extent(std::size_t from) const;
  bool parse_string_content(std::string& out);
  // Decodes the rest of a string, from just after its opening quote, to
  // `write`: a buffer with room for all of it, or (InPlace) the writable text
  // behind the reading position. The end of what was written, or null.
  template <bool InPlace>
  char* decode_string(char* write, const char* room_end);
  bool decode_unicode_escape(char*& write);
  bool decode_hex_escape(std::uint16_t& out);
  bool skip_string_content();
  bool skip_escape();
  bool skip_integer();
  bool skip_decimal();
  bool skip_exponent();
  bool skip_value();

  // The error for a value of the wrong kind, after reading that value.
  Error invalid_type_here(std::string_view expecting);

  bool read_object_members(const RecordSpec& spec, void* record);
  bool read_array_members(const RecordSpec& spec, void* record);
  bool end_object();
  bool end_array();
  bool expect_colon();

  std::string_view text_;
  char* writable_ = nullptr;
  std::size_t front_end_ = 0;  // the writable bytes taken by strings read to the front
  std::size_t index_ = 0;
  // Positions are counted from here: text before it may have been overwritten.
  struct Anchor {
    std::size_t index = 0;
    std::size_t line = 1;
    std::size_t column = 0;
  } anchor_;
  Error error_;
};

}  // namespace helper::json
