/* C interface of the engine library flutter_windows.dll, as the runner and its
 * client wrapper call it. Written for the stand-in engine of this tree. */
#ifndef CORVIA_STANDIN_FLUTTER_WINDOWS_H_
#define CORVIA_STANDIN_FLUTTER_WINDOWS_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#ifdef CORVIA_BUILDING_ENGINE
#define FLUTTER_ENGINE_API __declspec(dllexport)
#else
#define FLUTTER_ENGINE_API __declspec(dllimport)
#endif
#define FLUTTER_ENGINE_CALL __cdecl

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FlutterDesktopEngine* FlutterDesktopEngineRef;
typedef struct FlutterDesktopViewController* FlutterDesktopViewControllerRef;
typedef struct FlutterDesktopView* FlutterDesktopViewRef;
typedef struct FlutterDesktopMessenger* FlutterDesktopMessengerRef;
typedef struct FlutterDesktopPluginRegistrar* FlutterDesktopPluginRegistrarRef;

/* Start-up properties. Paths are wide and may be relative to the executable's
 * folder; the entry point and the arguments are UTF-8. */
typedef struct {
  const wchar_t* assets_path;
  const wchar_t* icu_data_path;
  const wchar_t* aot_library_path;
  const char* dart_entrypoint;
  int dart_entrypoint_argc;
  const char** dart_entrypoint_argv; /* null when there are no arguments */
  int32_t engine_settings[4];       /* meaning fixed by the engine version */
  bool engine_flag;
} FlutterDesktopEngineProperties;

typedef void(FLUTTER_ENGINE_CALL* FlutterDesktopNextFrameCallback)(void* user_data);

/* A plug-in's hook into the top-level window procedure; true claims the
 * message with *result as its return value. */
typedef bool(FLUTTER_ENGINE_CALL* FlutterDesktopWindowProcDelegate)(HWND hwnd, UINT message, WPARAM wparam,
                                                                    LPARAM lparam, void* user_data, LRESULT* result);

FLUTTER_ENGINE_API FlutterDesktopEngineRef FLUTTER_ENGINE_CALL
FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties* properties);
FLUTTER_ENGINE_API bool FLUTTER_ENGINE_CALL FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine);
FLUTTER_ENGINE_API FlutterDesktopMessengerRef FLUTTER_ENGINE_CALL
FlutterDesktopEngineGetMessenger(FlutterDesktopEngineRef engine);
FLUTTER_ENGINE_API FlutterDesktopPluginRegistrarRef FLUTTER_ENGINE_CALL
FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine, const char* plugin_name);
FLUTTER_ENGINE_API void FLUTTER_ENGINE_CALL FlutterDesktopEngineSetNextFrameCallback(
    FlutterDesktopEngineRef engine, FlutterDesktopNextFrameCallback callback, void* user_data);
FLUTTER_ENGINE_API void FLUTTER_ENGINE_CALL FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine);

/* Takes ownership of the engine; null when the view cannot be created. */
FLUTTER_ENGINE_API FlutterDesktopViewControllerRef FLUTTER_ENGINE_CALL
FlutterDesktopViewControllerCreate(int width, int height, FlutterDesktopEngineRef engine);
FLUTTER_ENGINE_API void FLUTTER_ENGINE_CALL FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller);
FLUTTER_ENGINE_API FlutterDesktopViewRef FLUTTER_ENGINE_CALL
FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller);
FLUTTER_ENGINE_API void FLUTTER_ENGINE_CALL FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller);
FLUTTER_ENGINE_API bool FLUTTER_ENGINE_CALL FlutterDesktopViewControllerHandleTopLevelWindowProc(
    FlutterDesktopViewControllerRef controller, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
FLUTTER_ENGINE_API HWND FLUTTER_ENGINE_CALL FlutterDesktopViewGetHWND(FlutterDesktopViewRef view);

FLUTTER_ENGINE_API bool FLUTTER_ENGINE_CALL FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger,
                                                                        const char* channel, const uint8_t* message,
                                                                        size_t message_size);

FLUTTER_ENGINE_API void FLUTTER_ENGINE_CALL FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcDelegate delegate, void* user_data);

/* 96 means 100 %. */
FLUTTER_ENGINE_API UINT FLUTTER_ENGINE_CALL FlutterDesktopGetDpiForMonitor(HMONITOR monitor);
/* Re-binds the engine's output to the process's current standard streams. */
FLUTTER_ENGINE_API void FLUTTER_ENGINE_CALL FlutterDesktopResyncOutputStreams(void);

#ifdef __cplusplus
}
#endif

#endif /* CORVIA_STANDIN_FLUTTER_WINDOWS_H_ */
