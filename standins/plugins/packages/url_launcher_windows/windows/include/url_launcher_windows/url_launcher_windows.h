// Public header of the stand-in url_launcher_windows plug-in: what an application's
// generated plug-in registrant includes.
#ifndef FLUTTER_PLUGIN_URL_LAUNCHER_WINDOWS_H_
#define FLUTTER_PLUGIN_URL_LAUNCHER_WINDOWS_H_

#include <flutter_plugin_registrar.h>

#ifdef FLUTTER_PLUGIN_IMPL
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif

#if defined(__cplusplus)
extern "C" {
#endif

FLUTTER_PLUGIN_EXPORT void UrlLauncherWindowsRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // FLUTTER_PLUGIN_URL_LAUNCHER_WINDOWS_H_
