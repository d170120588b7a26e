#pragma once

#include "flutter/plugin_registry.h"

// Registers the fourteen plug-ins with the engine, in their fixed order.
void RegisterAllPlugins(flutter::PluginRegistry* registry);
