#pragma once

#include <functional>
#include <memory>
#include <string>

#include "binary_messenger.h"
#include "flutter_windows.h"
#include "plugin_registry.h"

namespace flutter {

// Owns an engine until a view controller takes it over.
class FlutterEngine : public PluginRegistry {
 public:
  explicit FlutterEngine(const FlutterDesktopEngineProperties& properties);
  ~FlutterEngine() override;
  FlutterEngine(const FlutterEngine&) = delete;
  FlutterEngine& operator=(const FlutterEngine&) = delete;

  FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string& plugin_name) override;
  BinaryMessenger* messenger() { return messenger_.get(); }
  void ReloadSystemFonts();
  void SetNextFrameCallback(std::function<void()> callback);

  // Hands the engine to a view controller; this object keeps using it but no
  // longer destroys it.
  FlutterDesktopEngineRef RelinquishEngine();
  // The controller could not take the engine: it is gone.
  void ForgetEngine() { engine_ = nullptr; }
  bool running() const { return engine_ != nullptr; }

 private:
  FlutterDesktopEngineRef engine_ = nullptr;
  bool owns_engine_ = true;
  std::unique_ptr<BinaryMessenger> messenger_;
  std::function<void()> next_frame_callback_;
};

}  // namespace flutter
