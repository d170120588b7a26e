// Shared part of the stand-in plug-ins: each library is plugin.cpp built with
// its own registrar name, plus the extras of the few that do more.
#pragma once

#include <flutter/plugin_registrar_windows.h>
#include <flutter_plugin_registrar.h>

// As every plug-in's C API header has it.
#ifdef FLUTTER_PLUGIN_IMPL
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif

// Runs after the registration has been traced.
void RegisterPluginExtras(flutter::PluginRegistrarWindows& registrar);
