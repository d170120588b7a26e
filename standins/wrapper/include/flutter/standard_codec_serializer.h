#pragma once

#include <cstdint>
#include <vector>

#include "encodable_value.h"

namespace flutter {

// Writes values in the standard message codec's binary form: a type byte, then
// the value, little-endian, with text as a size and its UTF-8 bytes.
class StandardCodecSerializer {
 public:
  static const StandardCodecSerializer& GetInstance();

  void WriteValue(const EncodableValue& value, std::vector<uint8_t>& out) const;
  // Sizes below 254 take one byte; up to 0xFFFF, 254 and two bytes; beyond, 255
  // and four bytes.
  void WriteSize(size_t size, std::vector<uint8_t>& out) const;
};

}  // namespace flutter
