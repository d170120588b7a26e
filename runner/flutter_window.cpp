#include "flutter_window.h"

#include "flutter/standard_method_codec.h"
#include "flutter/generated_plugin_registrant.h"
#include "shortcut_icons.h"

FlutterWindow::FlutterWindow(const flutter::DartProject& project) : project_(project) {}

FlutterWindow::~FlutterWindow() {
  // The window may still be open here: the message loop also ends when the
  // engine posts the quit message for the application, and the base class
  // destroys the window only after this. Let go of everything now, as
  // OnDestroying does, rather than as members, so that the last messages of
  // the view and of the window reach no half-destroyed controller.
  ReleaseContent();
}

bool FlutterWindow::OnCreated() {
  if (!Win32Window::OnCreated()) return false;

  RefreshShortcutIcons();

  const RECT frame = ClientArea();
  view_controller_.reset();
  view_controller_ =
      std::make_unique<flutter::FlutterViewController>(frame.right - frame.left, frame.bottom - frame.top, project_);
  // engine() is never null, even when the engine failed: the view tells. The
  // controller goes at once, as its engine may already be gone.
  if (view_controller_->view() == nullptr) {
    view_controller_.reset();
    return false;
  }

  RegisterPlugins(view_controller_->engine());

  clipboard_channel_ = std::make_unique<flutter::MethodChannel<flutter::EncodableValue>>(
      view_controller_->engine()->messenger(), kClipboardChannelName, &flutter::StandardMethodCodec::GetInstance());

  AttachContent(view_controller_->view()->GetNativeWindow());

  // Without the property the subclass procedure cannot find this object and
  // would swallow every message of the view: then leave the view alone.
  HWND view = view_controller_->view()->GetNativeWindow();
  if (view != nullptr && SetPropW(view, kWindowPropertyName, this)) {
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
  ReleaseContent();
  Win32Window::OnDestroying();
}

void FlutterWindow::ReleaseContent() {
  RestoreViewProc();
  clipboard_channel_.reset();
  // Out of the member first: destroying the view sends the window messages,
  // and those must find no controller.
  std::unique_ptr<flutter::FlutterViewController> controller = std::move(view_controller_);
  controller.reset();
}

LRESULT FlutterWindow::HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (view_controller_) {
    if (std::optional<LRESULT> result = view_controller_->HandleTopLevelWindowProc(hwnd, message, wparam, lparam))
      return *result;
  }
  switch (message) {
    case WM_FONTCHANGE:
      if (view_controller_) view_controller_->engine()->ReloadSystemFonts();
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
