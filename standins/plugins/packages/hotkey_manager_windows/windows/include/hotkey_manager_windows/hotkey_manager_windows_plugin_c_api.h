// Public header of the stand-in hotkey_manager_windows plug-in: what an application's
// generated plug-in registrant includes.
#ifndef FLUTTER_PLUGIN_HOTKEY_MANAGER_WINDOWS_PLUGIN_C_API_H_
#define FLUTTER_PLUGIN_HOTKEY_MANAGER_WINDOWS_PLUGIN_C_API_H_

#include <standin_plugin_export.h>

STANDIN_PLUGIN_C_API void HotkeyManagerWindowsPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

#endif  // FLUTTER_PLUGIN_HOTKEY_MANAGER_WINDOWS_PLUGIN_C_API_H_
