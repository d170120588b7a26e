// Public header of the stand-in tray_manager plug-in: what an application's
// generated plug-in registrant includes.
#ifndef FLUTTER_PLUGIN_TRAY_MANAGER_PLUGIN_H_
#define FLUTTER_PLUGIN_TRAY_MANAGER_PLUGIN_H_

#include <standin_plugin_export.h>

STANDIN_PLUGIN_C_API void TrayManagerPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

#endif  // FLUTTER_PLUGIN_TRAY_MANAGER_PLUGIN_H_
