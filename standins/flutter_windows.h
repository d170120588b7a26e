#ifndef FLUTTER_SHELL_PLATFORM_WINDOWS_PUBLIC_FLUTTER_WINDOWS_H_
#define FLUTTER_SHELL_PLATFORM_WINDOWS_PUBLIC_FLUTTER_WINDOWS_H_

#include <dxgi.h>
#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "flutter_export.h"
#include "flutter_messenger.h"
#include "flutter_plugin_registrar.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef void (*VoidCallback)(void* /* user data */);

typedef struct FlutterDesktopViewController* FlutterDesktopViewControllerRef;

typedef struct FlutterDesktopView* FlutterDesktopViewRef;

typedef struct FlutterDesktopEngine* FlutterDesktopEngineRef;

typedef enum {
  NoPreference,
  LowPowerPreference,
  HighPerformancePreference,
} FlutterDesktopGpuPreference;

typedef enum {
  Default,
  RunOnPlatformThread,
  RunOnSeparateThread,
} FlutterDesktopUIThreadPolicy;

typedef enum {
  DefaultAccessibilityMode,
  IAccessibleMode,
  IAccessibleExMode,
} FlutterDesktopAccessibilityMode;

typedef enum {
  DefaultImpeller,
  EnabledImpeller,
  DisabledImpeller,
} FlutterDesktopImpellerSwitch;

/* Paths are wide and may be relative to the executable's folder; the entry
 * point and its arguments are UTF-8. The engine copies what it needs. */
typedef struct {
  const wchar_t* assets_path;
  const wchar_t* icu_data_path;
  /* Ignored by engines that run from sources (debug builds). */
  const wchar_t* aot_library_path;
  /* Null or empty: "main". */
  const char* dart_entrypoint;
  int dart_entrypoint_argc;
  const char** dart_entrypoint_argv;
  FlutterDesktopGpuPreference gpu_preference;
  FlutterDesktopUIThreadPolicy ui_thread_policy;
  FlutterDesktopAccessibilityMode accessibility_mode;
  FlutterDesktopImpellerSwitch impeller_switch;
  bool enable_flutter_gpu;
} FlutterDesktopEngineProperties;

/* ========== View controller ========== */

/* Takes ownership of the engine: destroying the controller destroys both.
 * Null when the view cannot be created. */
FLUTTER_EXPORT FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height,
                                                                                  FlutterDesktopEngineRef engine);

FLUTTER_EXPORT void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller);

FLUTTER_EXPORT FlutterDesktopViewRef FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller);

FLUTTER_EXPORT void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller);

/* True, with *result filled, when the engine or a plug-in handled the message. */
FLUTTER_EXPORT bool FlutterDesktopViewControllerHandleTopLevelWindowProc(FlutterDesktopViewControllerRef controller,
                                                                        HWND hwnd, UINT message, WPARAM wparam,
                                                                        LPARAM lparam, LRESULT* result);

/* ========== Engine ========== */

FLUTTER_EXPORT FlutterDesktopEngineRef
FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties* engine_properties);

FLUTTER_EXPORT bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine);

FLUTTER_EXPORT void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine);

FLUTTER_EXPORT FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine,
                                                                                       const char* plugin_name);

/* Not owned by the caller. */
FLUTTER_EXPORT FlutterDesktopMessengerRef FlutterDesktopEngineGetMessenger(FlutterDesktopEngineRef engine);

/* The callback runs once, at the next frame. */
FLUTTER_EXPORT void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine, VoidCallback callback,
                                                             void* user_data);

/* ========== View ========== */

FLUTTER_EXPORT HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view);

/* ========== Plug-ins ========== */

typedef bool (*FlutterDesktopWindowProcCallback)(HWND /* hwnd */, UINT /* msg */, WPARAM /* wparam */,
                                                 LPARAM /* lparam*/, void* /* user data */, LRESULT* result);

FLUTTER_EXPORT void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate, void* user_data);

FLUTTER_EXPORT void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate);

/* ========== Process-wide ========== */

/* 96 means 100 %. */
FLUTTER_EXPORT UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor);

/* Re-binds the engine's output to the process's current standard streams. */
FLUTTER_EXPORT void FlutterDesktopResyncOutputStreams();

#if defined(__cplusplus)
}
#endif

#endif /* FLUTTER_SHELL_PLATFORM_WINDOWS_PUBLIC_FLUTTER_WINDOWS_H_ */
