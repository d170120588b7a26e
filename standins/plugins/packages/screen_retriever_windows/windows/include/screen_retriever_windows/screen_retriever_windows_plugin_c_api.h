// Public header of the stand-in screen_retriever_windows plug-in: what an application's
// generated plug-in registrant includes.
#ifndef FLUTTER_PLUGIN_SCREEN_RETRIEVER_WINDOWS_PLUGIN_C_API_H_
#define FLUTTER_PLUGIN_SCREEN_RETRIEVER_WINDOWS_PLUGIN_C_API_H_

#include <standin_plugin_export.h>

STANDIN_PLUGIN_C_API void ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

#endif  // FLUTTER_PLUGIN_SCREEN_RETRIEVER_WINDOWS_PLUGIN_C_API_H_
