// A value of the standard codec; the stand-in holds the scalar kinds and text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace flutter {

class EncodableValue : public std::variant<std::monostate, bool, int32_t, int64_t, double, std::string> {
 public:
  using variant::variant;
  EncodableValue() = default;
  EncodableValue(const char* text) : variant(std::string(text)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }
};

}  // namespace flutter
