// Public header of the stand-in restart_app plug-in: what an application's
// generated plug-in registrant includes.
#ifndef FLUTTER_PLUGIN_RESTART_APP_PLUGIN_C_API_H_
#define FLUTTER_PLUGIN_RESTART_APP_PLUGIN_C_API_H_

#include <standin_plugin_export.h>

STANDIN_PLUGIN_C_API void RestartAppPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

#endif  // FLUTTER_PLUGIN_RESTART_APP_PLUGIN_C_API_H_
