#include "running_instance.h"

#include <windows.h>

#include "logic/launch_rules.h"
#include "plugin_imports.h"
#include "win32_window.h"

bool ForwardToRunningInstance(const std::wstring& title) {
  HWND running = FindWindowW(Win32Window::kWindowClassName, title.c_str());
  if (running == nullptr) return false;

  SendAppLink(running);

  WINDOWPLACEMENT placement{};
  placement.length = sizeof(placement);
  GetWindowPlacement(running, &placement);
  ShowWindow(running, static_cast<int>(runner::ShowCommandForRunningWindow(placement.showCmd)));

  SetWindowPos(running, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
  SetForegroundWindow(running);
  return true;
}
