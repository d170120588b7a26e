/*
 * Wraps the engine's C interface in an object that starts an engine from a DartProject and sets up
 * a messenger on it. The engine handle serves every later call, while owns_engine_ decides whether
 * ShutDown destroys the engine or merely forgets it. A view controller clears that flag through
 * RelinquishEngine and goes on sharing the handle.
 */
#include "include/flutter/flutter_engine.h"

#include <algorithm>
#include <iterator>
#include <iostream>

#include "binary_messenger_impl.h"

namespace flutter {

FlutterEngine::FlutterEngine(const DartProject& project) {
  FlutterDesktopEngineProperties c_engine_properties = {};
  // These pointers borrow the project's strings, so the project must stay alive and unchanged
  // until the engine has been created.
  c_engine_properties.assets_path = project.assets_path().c_str();
  c_engine_properties.icu_data_path = project.icu_data_path().c_str();
  c_engine_properties.aot_library_path = project.aot_library_path().c_str();
  c_engine_properties.dart_entrypoint = project.dart_entrypoint().c_str();
  // The enums are carried over by number, so their order in dart_project.h has to match the C
  // enums.
  c_engine_properties.gpu_preference = static_cast<FlutterDesktopGpuPreference>(project.gpu_preference());
  c_engine_properties.ui_thread_policy = static_cast<FlutterDesktopUIThreadPolicy>(project.ui_thread_policy());
  c_engine_properties.accessibility_mode =
      static_cast<FlutterDesktopAccessibilityMode>(project.accessibility_mode());
  c_engine_properties.impeller_switch = static_cast<FlutterDesktopImpellerSwitch>(project.impeller_switch());
  c_engine_properties.enable_flutter_gpu = project.enable_flutter_gpu();

  // The engine copies the arguments; the pointers need live only until then.
  const std::vector<std::string>& entrypoint_args = project.dart_entrypoint_arguments();
  // Points into the strings of the project's own vector, which entrypoint_args refers to without
  // copying. Two arguments give argc 2 and two pointers, with no terminating null.
  std::vector<const char*> entrypoint_argv;
  std::transform(entrypoint_args.begin(), entrypoint_args.end(), std::back_inserter(entrypoint_argv),
                 [](const std::string& arg) -> const char* { return arg.c_str(); });
  c_engine_properties.dart_entrypoint_argc = static_cast<int>(entrypoint_argv.size());
  c_engine_properties.dart_entrypoint_argv = entrypoint_argv.empty() ? nullptr : entrypoint_argv.data();

  engine_ = FlutterDesktopEngineCreate(&c_engine_properties);

  auto core_messenger = FlutterDesktopEngineGetMessenger(engine_);
  messenger_ = std::make_unique<BinaryMessengerImpl>(core_messenger);
}

FlutterEngine::~FlutterEngine() { ShutDown(); }

// Can be called repeatedly: the first call clears engine_, so the destructor's call then does
// nothing.
void FlutterEngine::ShutDown() {
  if (engine_ && owns_engine_) FlutterDesktopEngineDestroy(engine_);
  engine_ = nullptr;
}

void FlutterEngine::ReloadSystemFonts() { FlutterDesktopEngineReloadSystemFonts(engine_); }

FlutterDesktopPluginRegistrarRef FlutterEngine::GetRegistrarForPlugin(const std::string& plugin_name) {
  if (!engine_) {
    std::cerr << "Cannot get plugin registrar on an engine that isn't running; call Run first." << std::endl;
    return nullptr;
  }
  return FlutterDesktopEngineGetPluginRegistrar(engine_, plugin_name.c_str());
}

// The function is kept in a member and the engine gets only this object's address, so the object
// must outlive the frame. Setting another callback overwrites the stored one.
void FlutterEngine::SetNextFrameCallback(std::function<void()> callback) {
  next_frame_callback_ = std::move(callback);
  FlutterDesktopEngineSetNextFrameCallback(
      engine_,
      [](void* user_data) {
        FlutterEngine* self = static_cast<FlutterEngine*>(user_data);
        self->next_frame_callback_();
        // Frees whatever the function captured once it has run.
        self->next_frame_callback_ = nullptr;
      },
      this);
}

// engine_ stays set, so fonts, registrars and frame callbacks keep working through this object
// after the handover.
FlutterDesktopEngineRef FlutterEngine::RelinquishEngine() {
  owns_engine_ = false;
  return engine_;
}

}  // namespace flutter
