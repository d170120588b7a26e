// Shared part of the stand-in plug-ins: each library is this file built with
// its own registrar name, plus the extras of the few that do more.
#pragma once

#include "flutter_windows.h"

#ifdef CORVIA_BUILDING_PLUGIN
#define CORVIA_PLUGIN_API __declspec(dllexport)
#else
#define CORVIA_PLUGIN_API __declspec(dllimport)
#endif

// Runs after the registration has been traced.
void RegisterPluginExtras(FlutterDesktopPluginRegistrarRef registrar);
