#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "encodable_value.h"
#include "standard_codec_serializer.h"

namespace flutter {

// A method call is the method name as a text value followed by the arguments
// value (null when there are none).
class StandardMethodCodec {
 public:
  static const StandardMethodCodec& GetInstance(const StandardCodecSerializer* serializer = nullptr);

  std::vector<uint8_t> EncodeMethodCall(const std::string& method, const EncodableValue* arguments) const;

 private:
  explicit StandardMethodCodec(const StandardCodecSerializer& serializer) : serializer_(serializer) {}
  const StandardCodecSerializer& serializer_;
};

}  // namespace flutter
