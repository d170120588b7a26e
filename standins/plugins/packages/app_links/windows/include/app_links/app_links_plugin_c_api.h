// Public header of the stand-in app_links plug-in: what an application's
// generated plug-in registrant includes.
#ifndef FLUTTER_PLUGIN_APP_LINKS_PLUGIN_C_API_H_
#define FLUTTER_PLUGIN_APP_LINKS_PLUGIN_C_API_H_

#include <standin_plugin_export.h>
#include <windows.h>

STANDIN_PLUGIN_C_API void AppLinksPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

// Hands this launch's link to the window of the instance that already runs.
STANDIN_PLUGIN_C_API void SendAppLink(HWND hwnd);

#endif  // FLUTTER_PLUGIN_APP_LINKS_PLUGIN_C_API_H_
