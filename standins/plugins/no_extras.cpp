#include "plugin.h"

void RegisterPluginExtras(flutter::PluginRegistrarWindows&) {}
