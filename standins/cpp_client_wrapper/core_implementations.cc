// The part of the wrapper that both the application's and the plug-ins'
// copies need: the messenger over the engine's C messenger. Each module links
// the wrapper statically and so has its own.
#include <flutter_messenger.h>

#include <iostream>
#include <memory>
#include <string>

#include "binary_messenger_impl.h"

namespace flutter {
namespace {

// What a reply callback needs, owned by the engine until it calls back once.
struct Captures {
  BinaryReply reply;
};

// The engine's callback for a channel with a handler; the handler may answer
// once, at any later time.
void ForwardToHandler(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message, void* user_data) {
  auto* response_handle = message->response_handle;
  BinaryReply reply_handler = [messenger, response_handle](const uint8_t* reply, size_t reply_size) mutable {
    if (response_handle == nullptr) {
      std::cerr << "Error: Response can be set only once. Ignoring duplicate response." << std::endl;
      return;
    }
    FlutterDesktopMessengerSendResponse(messenger, response_handle, reply, reply_size);
    response_handle = nullptr;
  };
  const BinaryMessageHandler& handler = *static_cast<BinaryMessageHandler*>(user_data);
  handler(message->message, message->message_size, std::move(reply_handler));
}

}  // namespace

BinaryMessengerImpl::BinaryMessengerImpl(FlutterDesktopMessengerRef core_messenger) : messenger_(core_messenger) {}

BinaryMessengerImpl::~BinaryMessengerImpl() = default;

void BinaryMessengerImpl::Send(const std::string& channel, const uint8_t* message, size_t message_size,
                               BinaryReply reply) const {
  if (reply == nullptr) {
    FlutterDesktopMessengerSend(messenger_, channel.c_str(), message, message_size);
    return;
  }
  auto captures = new Captures{std::move(reply)};
  auto message_reply = [](const uint8_t* data, size_t data_size, void* user_data) {
    std::unique_ptr<Captures> owned(static_cast<Captures*>(user_data));
    owned->reply(data, data_size);
  };
  if (!FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message, message_size, message_reply,
                                            captures))
    delete captures;
}

void BinaryMessengerImpl::SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  if (!handler) {
    handlers_.erase(channel);
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
    return;
  }
  handlers_[channel] = std::move(handler);
  FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), ForwardToHandler, &handlers_[channel]);
}

}  // namespace flutter
