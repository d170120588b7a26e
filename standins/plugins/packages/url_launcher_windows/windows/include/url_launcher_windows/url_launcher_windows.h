// Public header of the stand-in url_launcher_windows plug-in: what an application's
// generated plug-in registrant includes.
#ifndef FLUTTER_PLUGIN_URL_LAUNCHER_WINDOWS_H_
#define FLUTTER_PLUGIN_URL_LAUNCHER_WINDOWS_H_

#include <standin_plugin_export.h>

STANDIN_PLUGIN_C_API void UrlLauncherWindowsRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

#endif  // FLUTTER_PLUGIN_URL_LAUNCHER_WINDOWS_H_
