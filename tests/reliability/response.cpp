#include "response.hpp"

namespace reliability {
namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }
  bool at_end() const { return at_ == text_.size(); }
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  bool string(std::string& out) {
    out.clear();
    if (!literal("\"")) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      switch (text_[at_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xD800 && unit < 0xDC00) {
            std::uint32_t low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit < 0xE000) {
            return false;
          }
          append_utf8(out, unit);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  bool unsigned_number(std::uint32_t& out) {
    std::uint64_t value = 0;
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - start < 10)
      value = value * 10 + static_cast<std::uint64_t>(text_[at_++] - '0');
    if (at_ == start || value > 0xFFFFFFFFu) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }

 private:
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
      out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Response> parse_response(std::string_view text) {
  Cursor in(text);
  Response response;
  if (!in.literal("{\"version\":") || !in.unsigned_number(response.version)) return std::nullopt;
  if (!in.literal(",\"id\":") || !in.string(response.id)) return std::nullopt;
  if (in.literal(",\"ok\":true")) response.ok = true;
  else if (!in.literal(",\"ok\":false")) return std::nullopt;

  if (!in.literal(",\"data\":")) return std::nullopt;
  if (in.literal("null")) {
    response.data_kind = Response::Data::Null;
  } else if (in.peek() == '"') {
    response.data_kind = Response::Data::String;
    if (!in.string(response.data_string)) return std::nullopt;
  } else if (in.literal("[")) {
    response.data_kind = Response::Data::Array;
    if (!in.literal("]")) {
      for (;;) {
        std::string entry;
        if (!in.string(entry)) return std::nullopt;
        response.data_array.push_back(std::move(entry));
        if (in.literal("]")) break;
        if (!in.literal(",")) return std::nullopt;
      }
    }
  } else {
    return std::nullopt;
  }

  if (!in.literal(",\"error\":")) return std::nullopt;
  if (!in.literal("null")) {
    if (!in.literal("{\"code\":") || !in.string(response.error_code) || response.error_code.empty())
      return std::nullopt;
    if (!in.literal(",\"message\":") || !in.string(response.error_message) || !in.literal("}")) return std::nullopt;
  }
  if (!in.literal("}") || !in.at_end()) return std::nullopt;
  // A success carries no error and a failure no data.
  if (response.ok != response.error_code.empty()) return std::nullopt;
  if (!response.ok && response.data_kind != Response::Data::Null) return std::nullopt;
  return response;
}

}  // namespace reliability
