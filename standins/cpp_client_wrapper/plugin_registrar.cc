// The plug-ins' registrar and the registry of registrars, compiled into the
// plug-ins' copy of the wrapper only.
#include "include/flutter/plugin_registrar.h"

#include <flutter_plugin_registrar.h>

#include <memory>

#include "binary_messenger_impl.h"

namespace flutter {

PluginRegistrar::PluginRegistrar(FlutterDesktopPluginRegistrarRef registrar) : registrar_(registrar) {
  messenger_ = std::make_unique<BinaryMessengerImpl>(FlutterDesktopPluginRegistrarGetMessenger(registrar));
}

PluginRegistrar::~PluginRegistrar() {
  // Plug-ins may use the messenger while they go.
  ClearPlugins();
}

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) { plugins_.insert(std::move(plugin)); }

void PluginRegistrar::ClearPlugins() { plugins_.clear(); }

PluginRegistrarManager::PluginRegistrarManager() = default;

PluginRegistrarManager* PluginRegistrarManager::GetInstance() {
  static PluginRegistrarManager* instance = new PluginRegistrarManager();
  return instance;
}

void PluginRegistrarManager::OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar) {
  GetInstance()->registrars_.erase(registrar);
}

}  // namespace flutter
