// Public header of the stand-in app_links plug-in: what an application's
// generated plug-in registrant includes.
#ifndef FLUTTER_PLUGIN_APP_LINKS_PLUGIN_C_API_H_
#define FLUTTER_PLUGIN_APP_LINKS_PLUGIN_C_API_H_

#include <flutter_plugin_registrar.h>
#include <windows.h>

#ifdef FLUTTER_PLUGIN_IMPL
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif

#if defined(__cplusplus)
extern "C" {
#endif

FLUTTER_PLUGIN_EXPORT void AppLinksPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

// Hands this launch's link to the window of the instance that already runs.
FLUTTER_PLUGIN_EXPORT void SendAppLink(HWND hwnd);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // FLUTTER_PLUGIN_APP_LINKS_PLUGIN_C_API_H_
