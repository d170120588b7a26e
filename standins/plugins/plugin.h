// Shared part of the stand-in plug-ins: each library is plugin.cpp built with
// its own registrar name, plus the extras of the few that do more.
#pragma once

#include <flutter/plugin_registrar_windows.h>
#include <standin_plugin_export.h>

// Runs after the registration has been traced.
void RegisterPluginExtras(flutter::PluginRegistrarWindows& registrar);
