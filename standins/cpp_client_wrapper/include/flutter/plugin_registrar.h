/*
 * Wraps the engine's C registrar handle in an object that owns a messenger and the plug-ins. The
 * manager makes one such wrapper per handle on request, and a destruction handler set in the
 * engine erases it when the handle dies, which in turn destroys its plug-ins.
 */
#ifndef FLUTTER_SHELL_PLATFORM_COMMON_CLIENT_WRAPPER_INCLUDE_FLUTTER_PLUGIN_REGISTRAR_H_
#define FLUTTER_SHELL_PLATFORM_COMMON_CLIENT_WRAPPER_INCLUDE_FLUTTER_PLUGIN_REGISTRAR_H_

#include <flutter_plugin_registrar.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "binary_messenger.h"

namespace flutter {

class Plugin;

// What a plug-in gets from the engine. Owns the plug-ins added to it.
class PluginRegistrar {
 public:
  explicit PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar);
  // Virtual because the manager deletes its subclasses through a pointer to this base.
  virtual ~PluginRegistrar();
  PluginRegistrar(PluginRegistrar const&) = delete;
  PluginRegistrar& operator=(PluginRegistrar const&) = delete;

  BinaryMessenger* messenger() { return messenger_.get(); }

  void AddPlugin(std::unique_ptr<Plugin> plugin);

 protected:
  FlutterDesktopPluginRegistrarRef registrar() const { return registrar_; }

  // Destroys the plug-ins now, for subclasses whose members the plug-ins use.
  void ClearPlugins();

 private:
  FlutterDesktopPluginRegistrarRef registrar_;
  std::unique_ptr<BinaryMessenger> messenger_;
  // Ordered by pointer value, so plug-ins are not destroyed in the order they were added.
  std::set<std::unique_ptr<Plugin>> plugins_;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
};

// Keeps one wrapper registrar per engine registrar, destroyed with it.
class PluginRegistrarManager {
 public:
  static PluginRegistrarManager* GetInstance();

  PluginRegistrarManager(PluginRegistrarManager const&) = delete;
  PluginRegistrarManager& operator=(PluginRegistrarManager const&) = delete;

  template <class T>
  T* GetRegistrar(FlutterDesktopPluginRegistrarRef registrar_ref) {
    // A handle seen before keeps its first wrapper. The cast below is unchecked, so a given handle
    // must be asked for with the same T each time.
    auto insert_result = registrars_.emplace(registrar_ref, std::make_unique<T>(registrar_ref));
    if (insert_result.second)
      FlutterDesktopPluginRegistrarSetDestructionHandler(registrar_ref, OnRegistrarDestroyed);
    return static_cast<T*>(insert_result.first->second.get());
  }

 private:
  PluginRegistrarManager();

  using WrapperMap = std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>>;

  // Static because the engine's callback passes the handle and no context; it finds the map
  // through GetInstance.
  static void OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar);

  WrapperMap registrars_;
};

}  // namespace flutter

#endif  // FLUTTER_SHELL_PLATFORM_COMMON_CLIENT_WRAPPER_INCLUDE_FLUTTER_PLUGIN_REGISTRAR_H_
