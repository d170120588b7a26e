#include "plugin.h"

void RegisterPluginExtras(FlutterDesktopPluginRegistrarRef) {}
