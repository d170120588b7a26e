// Public header of the stand-in file_selector_windows plug-in: what an application's
// generated plug-in registrant includes.
#ifndef FLUTTER_PLUGIN_FILE_SELECTOR_WINDOWS_H_
#define FLUTTER_PLUGIN_FILE_SELECTOR_WINDOWS_H_

#include <standin_plugin_export.h>

STANDIN_PLUGIN_C_API void FileSelectorWindowsRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

#endif  // FLUTTER_PLUGIN_FILE_SELECTOR_WINDOWS_H_
