#include <cstdio>
#include <cstring>

#include "flutter/binary_messenger.h"
#include "flutter/flutter_engine.h"
#include "flutter/flutter_view_controller.h"
#include "flutter/standard_codec_serializer.h"
#include "flutter/standard_method_codec.h"

namespace flutter {
namespace {

enum class CodecType : uint8_t { kNull = 0, kTrue = 1, kFalse = 2, kInt32 = 3, kInt64 = 4, kFloat64 = 6, kString = 7 };

template <typename T>
void WriteLittleEndian(T value, std::vector<uint8_t>& out) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // every Windows target is little-endian
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

}  // namespace

const StandardCodecSerializer& StandardCodecSerializer::GetInstance() {
  static const StandardCodecSerializer instance;
  return instance;
}

void StandardCodecSerializer::WriteSize(size_t size, std::vector<uint8_t>& out) const {
  if (size < 254) {
    out.push_back(static_cast<uint8_t>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(254);
    WriteLittleEndian(static_cast<uint16_t>(size), out);
  } else {
    out.push_back(255);
    WriteLittleEndian(static_cast<uint32_t>(size), out);
  }
}

void StandardCodecSerializer::WriteValue(const EncodableValue& value, std::vector<uint8_t>& out) const {
  if (std::holds_alternative<std::monostate>(value)) {
    out.push_back(static_cast<uint8_t>(CodecType::kNull));
  } else if (const bool* flag = std::get_if<bool>(&value)) {
    out.push_back(static_cast<uint8_t>(*flag ? CodecType::kTrue : CodecType::kFalse));
  } else if (const int32_t* small = std::get_if<int32_t>(&value)) {
    out.push_back(static_cast<uint8_t>(CodecType::kInt32));
    WriteLittleEndian(*small, out);
  } else if (const int64_t* large = std::get_if<int64_t>(&value)) {
    out.push_back(static_cast<uint8_t>(CodecType::kInt64));
    WriteLittleEndian(*large, out);
  } else if (const double* real = std::get_if<double>(&value)) {
    out.push_back(static_cast<uint8_t>(CodecType::kFloat64));
    // Doubles start on a multiple of eight from the message's start.
    while (out.size() % 8 != 0) out.push_back(0);
    WriteLittleEndian(*real, out);
  } else if (const std::string* text = std::get_if<std::string>(&value)) {
    out.push_back(static_cast<uint8_t>(CodecType::kString));
    WriteSize(text->size(), out);
    out.insert(out.end(), text->begin(), text->end());
  }
}

const StandardMethodCodec& StandardMethodCodec::GetInstance(const StandardCodecSerializer* serializer) {
  static const StandardMethodCodec standard(StandardCodecSerializer::GetInstance());
  (void)serializer;  // only the standard serializer exists here
  return standard;
}

std::vector<uint8_t> StandardMethodCodec::EncodeMethodCall(const std::string& method,
                                                           const EncodableValue* arguments) const {
  std::vector<uint8_t> out;
  serializer_.WriteValue(EncodableValue(method), out);
  serializer_.WriteValue(arguments != nullptr ? *arguments : EncodableValue(), out);
  return out;
}

void BinaryMessenger::Send(const std::string& channel, const uint8_t* message, size_t message_size) const {
  FlutterDesktopMessengerSend(messenger_, channel.c_str(), message, message_size);
}

FlutterEngine::FlutterEngine(const FlutterDesktopEngineProperties& properties)
    : engine_(FlutterDesktopEngineCreate(&properties)) {
  if (engine_ != nullptr) messenger_ = std::make_unique<BinaryMessenger>(FlutterDesktopEngineGetMessenger(engine_));
}

FlutterEngine::~FlutterEngine() {
  if (engine_ != nullptr && owns_engine_) FlutterDesktopEngineDestroy(engine_);
}

FlutterDesktopPluginRegistrarRef FlutterEngine::GetRegistrarForPlugin(const std::string& plugin_name) {
  if (engine_ == nullptr) {
    std::fprintf(stderr, "Cannot get plugin registrar on an engine that isn't running; call Run first.\n");
    return nullptr;
  }
  return FlutterDesktopEngineGetPluginRegistrar(engine_, plugin_name.c_str());
}

void FlutterEngine::ReloadSystemFonts() {
  if (engine_ != nullptr) FlutterDesktopEngineReloadSystemFonts(engine_);
}

void FlutterEngine::SetNextFrameCallback(std::function<void()> callback) {
  if (engine_ == nullptr) return;
  next_frame_callback_ = std::move(callback);
  FlutterDesktopEngineSetNextFrameCallback(
      engine_,
      [](void* user_data) {
        auto* self = static_cast<FlutterEngine*>(user_data);
        if (self->next_frame_callback_) self->next_frame_callback_();
      },
      this);
}

FlutterDesktopEngineRef FlutterEngine::RelinquishEngine() {
  owns_engine_ = false;
  return engine_;
}

FlutterViewController::FlutterViewController(int width, int height, const FlutterDesktopEngineProperties& properties)
    : engine_(std::make_unique<FlutterEngine>(properties)) {
  controller_ = FlutterDesktopViewControllerCreate(width, height, engine_->RelinquishEngine());
  if (controller_ == nullptr) {
    std::fprintf(stderr, "Failed to create view controller.\n");
    engine_->ForgetEngine();
    return;
  }
  view_ = std::make_unique<FlutterView>(FlutterDesktopViewControllerGetView(controller_));
}

FlutterViewController::~FlutterViewController() {
  if (controller_ != nullptr) FlutterDesktopViewControllerDestroy(controller_);
}

void FlutterViewController::ForceRedraw() {
  if (controller_ != nullptr) FlutterDesktopViewControllerForceRedraw(controller_);
}

std::optional<LRESULT> FlutterViewController::HandleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                                                        LPARAM lparam) {
  LRESULT result = 0;
  if (controller_ != nullptr &&
      FlutterDesktopViewControllerHandleTopLevelWindowProc(controller_, hwnd, message, wparam, lparam, &result))
    return result;
  return std::nullopt;
}

}  // namespace flutter
