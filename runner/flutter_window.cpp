#include "flutter_window.h"

#include "flutter/standard_method_codec.h"
#include "plugin_registrant.h"
#include "shortcut_icons.h"

FlutterWindow::FlutterWindow(const EngineProject& project) : project_(project) {}

// Members go in reverse order: channel, controller (view and engine), project.
FlutterWindow::~FlutterWindow() {
  // The window may still be open here (the base destroys it later): give the
  // view its own procedure back now, so that its last messages never reach
  // members that are already gone.
  RestoreViewProc();
}

bool FlutterWindow::OnCreated() {
  if (!Win32Window::OnCreated()) return false;

  RefreshShortcutIcons();

  const RECT frame = ClientArea();
  view_controller_.reset();
  const EngineStartupProperties properties(project_);
  view_controller_ = std::make_unique<flutter::FlutterViewController>(frame.right - frame.left,
                                                                       frame.bottom - frame.top, properties.get());
  if (view_controller_->engine() == nullptr || view_controller_->view() == nullptr) return false;

  RegisterAllPlugins(view_controller_->engine());

  clipboard_channel_ = std::make_unique<flutter::MethodChannel<flutter::EncodableValue>>(
      view_controller_->engine()->messenger(), kClipboardChannelName, &flutter::StandardMethodCodec::GetInstance());

  AttachContent(view_controller_->view()->GetNativeWindow());

  HWND view = view_controller_->view()->GetNativeWindow();
  if (view != nullptr) {
    SetPropW(view, kWindowPropertyName, this);
    auto previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(view, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FlutterWindow::ViewSubclassProc)));
    if (previous != nullptr) {
      view_previous_proc_ = previous;
      subclassed_view_ = view;
    } else {
      RemovePropW(view, kWindowPropertyName);
    }
  }

  // The application shows the window itself, through a plug-in.
  view_controller_->engine()->SetNextFrameCallback([] {});
  view_controller_->ForceRedraw();
  return true;
}

void FlutterWindow::OnDestroying() {
  RestoreViewProc();
  clipboard_channel_.reset();
  std::unique_ptr<flutter::FlutterViewController> controller = std::move(view_controller_);
  controller.reset();
  Win32Window::OnDestroying();
}

LRESULT FlutterWindow::HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (view_controller_) {
    if (std::optional<LRESULT> result = view_controller_->HandleTopLevelWindowProc(hwnd, message, wparam, lparam))
      return *result;
  }
  switch (message) {
    case WM_FONTCHANGE:
      if (view_controller_ && view_controller_->engine()) view_controller_->engine()->ReloadSystemFonts();
      break;
    case WM_PASTE:
      SendPasteRequest();
      return 0;
  }
  return Win32Window::HandleMessage(hwnd, message, wparam, lparam);
}

void FlutterWindow::SendPasteRequest() {
  if (clipboard_channel_) clipboard_channel_->InvokeMethod("paste", std::make_unique<flutter::EncodableValue>());
}

LRESULT CALLBACK FlutterWindow::ViewSubclassProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = static_cast<FlutterWindow*>(GetPropW(hwnd, kWindowPropertyName));
  if (self == nullptr || self->view_previous_proc_ == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  const WNDPROC previous = self->view_previous_proc_;
  if (message == WM_PASTE) {
    self->SendPasteRequest();
    return 0;
  }
  if (message == WM_NCDESTROY) self->RestoreViewProc();
  return CallWindowProcW(previous, hwnd, message, wparam, lparam);
}

void FlutterWindow::RestoreViewProc() {
  if (subclassed_view_ == nullptr) return;
  if (view_previous_proc_ != nullptr)
    SetWindowLongPtrW(subclassed_view_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(view_previous_proc_));
  RemovePropW(subclassed_view_, kWindowPropertyName);
  subclassed_view_ = nullptr;
  view_previous_proc_ = nullptr;
}
