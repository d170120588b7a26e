// A DLL whose only job is to run an action of its host when the process
// ends, ExitProcess included: DLLs are told of the process detaching, and
// Wine tells an executable's own TLS callbacks nothing at that point.
#include <windows.h>

using ExitAction = void (*)();

namespace {
ExitAction exit_action = nullptr;
}

extern "C" __declspec(dllexport) void set_exit_action(ExitAction action) { exit_action = action; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH && exit_action != nullptr) exit_action();
  return TRUE;
}
