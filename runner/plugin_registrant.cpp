#include "plugin_registrant.h"

#include "plugin_imports.h"

void RegisterAllPlugins(flutter::PluginRegistry* registry) {
  AppLinksPluginCApiRegisterWithRegistrar(registry->GetRegistrarForPlugin("AppLinksPluginCApi"));
  ConnectivityPlusWindowsPluginRegisterWithRegistrar(registry->GetRegistrarForPlugin("ConnectivityPlusWindowsPlugin"));
  DynamicColorPluginCApiRegisterWithRegistrar(registry->GetRegistrarForPlugin("DynamicColorPluginCApi"));
  FileSelectorWindowsRegisterWithRegistrar(registry->GetRegistrarForPlugin("FileSelectorWindows"));
  FlutterSecureStorageWindowsPluginRegisterWithRegistrar(
      registry->GetRegistrarForPlugin("FlutterSecureStorageWindowsPlugin"));
  HotkeyManagerWindowsPluginCApiRegisterWithRegistrar(registry->GetRegistrarForPlugin("HotkeyManagerWindowsPluginCApi"));
  NetvaPluginCApiRegisterWithRegistrar(registry->GetRegistrarForPlugin("NetvaPluginCApi"));
  RestartAppPluginCApiRegisterWithRegistrar(registry->GetRegistrarForPlugin("RestartAppPluginCApi"));
  ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar(
      registry->GetRegistrarForPlugin("ScreenRetrieverWindowsPluginCApi"));
  TrayManagerPluginRegisterWithRegistrar(registry->GetRegistrarForPlugin("TrayManagerPlugin"));
  UrlLauncherWindowsRegisterWithRegistrar(registry->GetRegistrarForPlugin("UrlLauncherWindows"));
  KestroPluginCApiRegisterWithRegistrar(registry->GetRegistrarForPlugin("KestroPluginCApi"));
  FramoraPluginCApiRegisterWithRegistrar(registry->GetRegistrarForPlugin("FramoraPluginCApi"));
  WindowManagerPluginRegisterWithRegistrar(registry->GetRegistrarForPlugin("WindowManagerPlugin"));
}
