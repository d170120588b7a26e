/*
 * Lets plug-in registration code ask for the C registrar handle of a plug-in by name, without
 * knowing which object hosts the engine.
 */
#ifndef FLUTTER_SHELL_PLATFORM_COMMON_CLIENT_WRAPPER_INCLUDE_FLUTTER_PLUGIN_REGISTRY_H_
#define FLUTTER_SHELL_PLATFORM_COMMON_CLIENT_WRAPPER_INCLUDE_FLUTTER_PLUGIN_REGISTRY_H_

#include <flutter_plugin_registrar.h>

#include <string>

namespace flutter {

// Hands out one registrar per plug-in name.
class PluginRegistry {
 public:
  // Spelled out because the deleted copy constructor suppresses the implicit default one, which
  // subclasses need.
  PluginRegistry() = default;
  virtual ~PluginRegistry() = default;
  PluginRegistry(PluginRegistry const&) = delete;
  PluginRegistry& operator=(PluginRegistry const&) = delete;

  virtual FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string& plugin_name) = 0;
};

}  // namespace flutter

#endif  // FLUTTER_SHELL_PLATFORM_COMMON_CLIENT_WRAPPER_INCLUDE_FLUTTER_PLUGIN_REGISTRY_H_
