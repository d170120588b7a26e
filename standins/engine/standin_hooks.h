/* Exports of the stand-in engine that are no part of the engine's interface:
 * the shared trace and the registrar's name, for the stand-in plug-ins, and
 * the private messages of the stand-in view, for the tests. The runner never
 * includes this header. */
#ifndef CORVIA_STANDIN_HOOKS_H_
#define CORVIA_STANDIN_HOOKS_H_

#include <flutter_windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Appends one line to the trace file named by CORVIA_STANDIN_TRACE; no-op
 * without it. */
FLUTTER_EXPORT void CorviaStandinTrace(const char* line);
FLUTTER_EXPORT const char* CorviaStandinRegistrarName(FlutterDesktopPluginRegistrarRef registrar);

#ifdef __cplusplus
}
#endif

/* Private messages understood by the stand-in view window, so that a test in
 * another process can make the runner's window receive messages whose
 * parameters are pointers. */
#define CORVIA_STANDIN_SEND_DPICHANGED (WM_APP + 0x51) /* wparam: MAKELONG(left, top), lparam: MAKELONG(width, height) */
#define CORVIA_STANDIN_DESTROY_VIEW (WM_APP + 0x52)
#define CORVIA_STANDIN_FRAME (WM_APP + 0x53)

/* dwData of the WM_COPYDATA by which SendAppLink hands over a launch. */
#define CORVIA_STANDIN_APP_LINK_COPYDATA 0x4C4E4B31u

#endif
