/*
 * Binds the generic codec interface to EncodableValue and the standard message format. Callers
 * take a shared instance from GetInstance and give its address to a MethodChannel, which then
 * reaches the two overrides through the base class.
 */
#ifndef FLUTTER_SHELL_PLATFORM_COMMON_CLIENT_WRAPPER_INCLUDE_FLUTTER_STANDARD_METHOD_CODEC_H_
#define FLUTTER_SHELL_PLATFORM_COMMON_CLIENT_WRAPPER_INCLUDE_FLUTTER_STANDARD_METHOD_CODEC_H_

#include <memory>
#include <vector>

#include "encodable_value.h"
#include "method_call.h"
#include "method_codec.h"
#include "standard_codec_serializer.h"

namespace flutter {

// The codec Flutter's MethodChannel uses by default.
class StandardMethodCodec : public MethodCodec<EncodableValue> {
 public:
  // One instance per serializer; null means the standard one.
  static const StandardMethodCodec& GetInstance(const StandardCodecSerializer* serializer = nullptr);

  // Public so that the instance map's unique_ptr can delete its entries.
  ~StandardMethodCodec();
  StandardMethodCodec(StandardMethodCodec const&) = delete;
  StandardMethodCodec& operator=(StandardMethodCodec const&) = delete;

 protected:
  std::unique_ptr<std::vector<uint8_t>> EncodeMethodCallInternal(
      const MethodCall<EncodableValue>& method_call) const override;
  bool DecodeAndProcessResponseEnvelopeInternal(const uint8_t* response, size_t response_size,
                                                MethodResult<EncodableValue>* result) const override;

 private:
  // Private, so that instances come from GetInstance and a serializer does not end up with two
  // codecs.
  explicit StandardMethodCodec(const StandardCodecSerializer* serializer);

  const StandardCodecSerializer* serializer_;
};

}  // namespace flutter

#endif  // FLUTTER_SHELL_PLATFORM_COMMON_CLIENT_WRAPPER_INCLUDE_FLUTTER_STANDARD_METHOD_CODEC_H_
