#ifndef FLUTTER_SHELL_PLATFORM_WINDOWS_CLIENT_WRAPPER_INCLUDE_FLUTTER_PLUGIN_REGISTRAR_WINDOWS_H_
#define FLUTTER_SHELL_PLATFORM_WINDOWS_CLIENT_WRAPPER_INCLUDE_FLUTTER_PLUGIN_REGISTRAR_WINDOWS_H_

#include <flutter_windows.h>
#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "plugin_registrar.h"

namespace flutter {

// A value claims the message, with that value as its result.
using WindowProcDelegate = std::function<std::optional<LRESULT>(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)>;

// The registrar of Windows plug-ins: adds hooks into the top-level window.
class PluginRegistrarWindows : public PluginRegistrar {
 public:
  explicit PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar)
      : PluginRegistrar(core_registrar) {}

  virtual ~PluginRegistrarWindows() {
    // The plug-ins may still hold delegates that point into this object.
    ClearPlugins();
    if (!window_proc_delegates_.empty())
      FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(), OnTopLevelWindowProc);
  }

  PluginRegistrarWindows(PluginRegistrarWindows const&) = delete;
  PluginRegistrarWindows& operator=(PluginRegistrarWindows const&) = delete;

  // Returns an id for UnregisterTopLevelWindowProcDelegate.
  int RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate) {
    if (window_proc_delegates_.empty())
      FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(registrar(), OnTopLevelWindowProc, this);
    const int id = next_window_proc_delegate_id_++;
    window_proc_delegates_.emplace(id, std::move(delegate));
    return id;
  }

  void UnregisterTopLevelWindowProcDelegate(int proc_id) {
    window_proc_delegates_.erase(proc_id);
    if (window_proc_delegates_.empty())
      FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(), OnTopLevelWindowProc);
  }

 private:
  static bool OnTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, void* registrar,
                                   LRESULT* result) {
    return static_cast<PluginRegistrarWindows*>(registrar)->CallTopLevelWindowProcDelegates(hwnd, message, wparam,
                                                                                           lparam, result);
  }

  // The first delegate to answer wins, in the order they were added.
  bool CallTopLevelWindowProcDelegates(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    for (const auto& [id, delegate] : window_proc_delegates_) {
      if (std::optional<LRESULT> answer = delegate(hwnd, message, wparam, lparam)) {
        *result = *answer;
        return true;
      }
    }
    return false;
  }

  std::map<int, WindowProcDelegate> window_proc_delegates_;
  int next_window_proc_delegate_id_ = 1;
};

}  // namespace flutter

#endif  // FLUTTER_SHELL_PLATFORM_WINDOWS_CLIENT_WRAPPER_INCLUDE_FLUTTER_PLUGIN_REGISTRAR_WINDOWS_H_
