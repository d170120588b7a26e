// Public header of the stand-in screen_retriever_windows plug-in: what an application's
// generated plug-in registrant includes.
#ifndef FLUTTER_PLUGIN_SCREEN_RETRIEVER_WINDOWS_PLUGIN_C_API_H_
#define FLUTTER_PLUGIN_SCREEN_RETRIEVER_WINDOWS_PLUGIN_C_API_H_

#include <flutter_plugin_registrar.h>

#ifdef FLUTTER_PLUGIN_IMPL
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif

#if defined(__cplusplus)
extern "C" {
#endif

FLUTTER_PLUGIN_EXPORT void ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // FLUTTER_PLUGIN_SCREEN_RETRIEVER_WINDOWS_PLUGIN_C_API_H_
