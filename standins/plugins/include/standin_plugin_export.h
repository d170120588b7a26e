// What every stand-in plug-in's public header shares: the export macro of
// a plug-in's C API, as real plug-ins define it, and C linkage for C++.
#ifndef STANDIN_PLUGIN_EXPORT_H_
#define STANDIN_PLUGIN_EXPORT_H_

#include <flutter_plugin_registrar.h>

#ifdef FLUTTER_PLUGIN_IMPL
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif

#if defined(__cplusplus)
#define STANDIN_PLUGIN_C_API extern "C" FLUTTER_PLUGIN_EXPORT
#else
#define STANDIN_PLUGIN_C_API FLUTTER_PLUGIN_EXPORT
#endif

#endif  // STANDIN_PLUGIN_EXPORT_H_
