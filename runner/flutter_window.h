// The runner's top-level window: hosts the engine's view, registers the
// plug-ins, and turns paste messages into calls on the "clipboard_ext" channel.
#pragma once

#include <windows.h>

#include <memory>

#include "flutter/dart_project.h"
#include "flutter/encodable_value.h"
#include "flutter/flutter_view_controller.h"
#include "flutter/method_channel.h"
#include "win32_window.h"

class FlutterWindow : public Win32Window {
 public:
  static constexpr wchar_t kWindowPropertyName[] = L"CorviaTasvelFlutterWindow";
  static constexpr char kClipboardChannelName[] = "clipboard_ext";

  explicit FlutterWindow(const flutter::DartProject& project);
  ~FlutterWindow() override;

  void SendPasteRequest();

 protected:
  LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) override;
  bool OnCreated() override;
  void OnDestroying() override;

 private:
  static LRESULT CALLBACK ViewSubclassProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void RestoreViewProc();
  // Lets go of the view, the channel and the engine, in that order.
  void ReleaseContent();

  flutter::DartProject project_;
  std::unique_ptr<flutter::FlutterViewController> view_controller_;
  std::unique_ptr<flutter::MethodChannel<flutter::EncodableValue>> clipboard_channel_;
  HWND subclassed_view_ = nullptr;
  WNDPROC view_previous_proc_ = nullptr;
};
