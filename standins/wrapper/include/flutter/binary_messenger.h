#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "flutter_windows.h"

namespace flutter {

class BinaryMessenger {
 public:
  explicit BinaryMessenger(FlutterDesktopMessengerRef messenger) : messenger_(messenger) {}

  // A message without reply.
  void Send(const std::string& channel, const uint8_t* message, size_t message_size) const;

 private:
  FlutterDesktopMessengerRef messenger_;
};

}  // namespace flutter
