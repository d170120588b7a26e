// Entry point of CorviaTasvel.exe.
#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <memory>

#include "console.h"
#include "crash_dump.h"
#include "engine_project.h"
#include "flutter_window.h"
#include "logic/launch_rules.h"

int APIENTRY wWinMain(_In_ HINSTANCE, _In_opt_ HINSTANCE, _In_ wchar_t*, _In_ int) {
  // Before anything is loaded by name: the plug-ins are loaded at their first
  // call, and a plug-in missing beside the executable must not be taken from
  // the current folder or PATH, where anyone may have put one.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  SetCurrentProcessExplicitAppUserModelID(L"Corvia.CorviaTasvel");
  InstallCrashHandler();

  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) OpenDebugConsole();

  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  std::vector<std::string> arguments = CommandLineArgumentsUtf8();
  const bool check_running_instance = runner::ShouldCheckRunningInstance(arguments);
  const flutter::DartProject project = ApplicationProject(std::move(arguments));

  auto window = std::make_unique<FlutterWindow>(project);
  if (!window->Create(L"Corvia Tasvel", Win32Window::Point{10, 10}, Win32Window::Size{1280, 720},
                      check_running_instance)) {
    window.reset();
    CoUninitialize();
    return EXIT_FAILURE;
  }
  window->SetQuitOnDestroy(true);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  // The loop also ends with the window still open, when the engine posts the
  // quit message for the application: the window, its view and the engine go
  // while COM is still there for them.
  window.reset();
  CoUninitialize();
  return EXIT_SUCCESS;
}
