#pragma once

#include <memory>
#include <string>

#include "binary_messenger.h"
#include "encodable_value.h"
#include "standard_method_codec.h"

namespace flutter {

// A named channel carrying method calls in the standard method codec. The
// stand-in only sends calls; it takes no handler and asks for no reply.
template <typename T = EncodableValue>
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger* messenger, std::string name, const StandardMethodCodec* codec)
      : messenger_(messenger), name_(std::move(name)), codec_(codec) {}
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  void InvokeMethod(const std::string& method, std::unique_ptr<T> arguments) {
    const std::vector<uint8_t> message = codec_->EncodeMethodCall(method, arguments.get());
    messenger_->Send(name_, message.data(), message.size());
  }

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const StandardMethodCodec* codec_;
};

}  // namespace flutter
