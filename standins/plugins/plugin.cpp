#include "plugin.h"

#include <string>

#include "standin_hooks.h"

#define CORVIA_JOIN_(a, b) a##b
#define CORVIA_JOIN(a, b) CORVIA_JOIN_(a, b)
#define CORVIA_TEXT_(a) #a
#define CORVIA_TEXT(a) CORVIA_TEXT_(a)

extern "C" FLUTTER_PLUGIN_EXPORT void CORVIA_JOIN(CORVIA_PLUGIN_NAME, RegisterWithRegistrar)(
    FlutterDesktopPluginRegistrarRef registrar) {
  const std::string line = std::string("plugin_register ") + CORVIA_TEXT(CORVIA_PLUGIN_NAME) +
                           " registrar=" + CorviaStandinRegistrarName(registrar);
  CorviaStandinTrace(line.c_str());
  // Through the manager, as real plug-ins reach their registrar.
  RegisterPluginExtras(
      *flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrarWindows>(registrar));
}
