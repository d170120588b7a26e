/*
 * Creates and runs one top-level window per object. Create registers the shared window class when
 * needed and calls CreateWindowExW, during which WindowProc ties the new HWND to the object
 * through GWLP_USERDATA. From then on WindowProc passes that window's messages to the virtual
 * HandleMessage, which keeps the content child sized and focused and follows DPI and theme
 * changes. Destruction can start from Destroy or from WM_DESTROY, and each path leads into the
 * other, so window_ is what stops a second DestroyWindow.
 */
#include "win32_window.h"

#include <dwmapi.h>

#include "flutter_windows.h"
#include "logic/launch_rules.h"
#include "resources/resource.h"
#include "running_instance.h"
#include "win32/owners.hpp"

namespace {

// Objects constructed and not yet destroyed; the class goes with the last one.
int32_t live_window_count = 0;

// The object whose CreateWindowExW is running on this thread. WM_NCCREATE can
// also be sent by any other process with a CREATESTRUCT of its choosing, so
// its lpCreateParams is taken as an object only when it is this one.
thread_local Win32Window* window_in_creation = nullptr;

// Puts back the previous value instead of null, so a Create that starts inside another one on the
// same thread leaves the outer one's marker as it found it.
class CreationScope {
 public:
  explicit CreationScope(Win32Window* window) : previous_(window_in_creation) { window_in_creation = window; }
  ~CreationScope() { window_in_creation = previous_; }
  CreationScope(const CreationScope&) = delete;
  CreationScope& operator=(const CreationScope&) = delete;

 private:
  Win32Window* previous_;
};

struct WindowClassRegistration {
  bool class_registered = false;
};

WindowClassRegistration& Registration() {
  static WindowClassRegistration registration;
  return registration;
}

constexpr DWORD kUseImmersiveDarkMode = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE

void RegisterWindowClass() {
  WNDCLASSW window_class{};
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = &Win32Window::WindowProc;
  window_class.cbClsExtra = 0;
  window_class.cbWndExtra = 0;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hIcon = LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // With no brush the system does not erase the client area, which is left to the content child to
  // paint.
  window_class.hbrBackground = nullptr;
  window_class.lpszMenuName = nullptr;
  window_class.lpszClassName = Win32Window::kWindowClassName;
  RegisterClassW(&window_class);
}

// Older systems lack it; the non-client area then stays unscaled.
void EnableNonClientScaling(HWND hwnd) {
  const win32::UniqueLibrary user32(LoadLibraryA("User32.dll"));
  if (!user32) return;
  using EnableNonClientDpiScalingFn = BOOL(WINAPI*)(HWND);
  // Looked up at run time, because a static import would keep the program from starting where the
  // export is missing.
  auto enable = reinterpret_cast<EnableNonClientDpiScalingFn>(
      reinterpret_cast<void*>(GetProcAddress(user32.get(), "EnableNonClientDpiScaling")));
  if (enable != nullptr) enable(hwnd);
}

}  // namespace

Win32Window::Win32Window() { ++live_window_count; }

// The count drops before Destroy so that the last object sees zero there and unregisters the
// class. Virtual calls made from here no longer reach a derived class, so a derived class must do
// its own cleanup in its own destructor.
Win32Window::~Win32Window() {
  --live_window_count;
  Destroy();
}

bool Win32Window::Create(const std::wstring& title, const Point& origin, const Size& size,
                         bool check_running_instance) {
  // Comes before Destroy, so a launch that is handed over leaves any window this object already
  // has untouched.
  if (check_running_instance && ForwardToRunningInstance(title)) return false;
  // WindowProc refuses a creation while window_ is set, so an earlier window has to go first.
  Destroy();

  if (!Registration().class_registered) {
    RegisterWindowClass();
    Registration().class_registered = true;
  }

  // The DPI must be known before the window exists, so it is taken from the monitor nearest the
  // requested origin. At 144 DPI a logical width of 1280 stands for 1280 * 144 / 96 = 1920
  // physical pixels.
  const HMONITOR monitor = MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST);
  const unsigned dpi = FlutterDesktopGetDpiForMonitor(monitor);
  HWND hwnd = nullptr;
  {
    // WM_NCCREATE arrives before CreateWindowExW returns, so the marker has to be in place around
    // the call.
    CreationScope creating(this);
    hwnd = CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW, runner::ScaleForDpi(origin.x, dpi),
                           runner::ScaleForDpi(origin.y, dpi), runner::ScaleForDpi(size.width, dpi),
                           runner::ScaleForDpi(size.height, dpi), nullptr, nullptr, GetModuleHandleW(nullptr), this);
  }
  if (hwnd == nullptr) return false;

  ApplyTitleBarTheme(hwnd);
  // When OnCreated returns false the window still exists; it stays until Destroy or the
  // destructor.
  return OnCreated();
}

// DestroyWindow sends WM_DESTROY before it returns, and that handler calls Destroy again.
// OnDestroying therefore runs more than once for one window, and also when there is no window, so
// overrides must tolerate repeats.
void Win32Window::Destroy() {
  OnDestroying();
  if (window_ != nullptr) {
    DestroyWindow(window_);
    window_ = nullptr;
  }
  // A class cannot be unregistered while a window of it exists, so this stands after
  // DestroyWindow. Clearing the flag makes a later Create register the class again.
  if (live_window_count == 0) {
    UnregisterClassW(kWindowClassName, nullptr);
    Registration().class_registered = false;
  }
}

LRESULT CALLBACK Win32Window::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    Win32Window* const self = window_in_creation;
    // Anything but our own creation is answered without a look at its
    // pointer and without the default handling, which would take its title.
    if (self == nullptr || create == nullptr || create->lpCreateParams != self || self->window_ != nullptr ||
        GetWindowLongPtrW(hwnd, GWLP_USERDATA) != 0)
      return FALSE;
    window_in_creation = nullptr;  // one window per creation
    // Messages sent before this point find zero in the slot and get the default handling below;
    // later ones reach HandleMessage.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    // The system accepts this call only while WM_NCCREATE is being handled.
    EnableNonClientScaling(hwnd);
    // Set here and not from CreateWindowExW's result, because handlers that run before that call
    // returns already use window_.
    self->window_ = hwnd;
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
    return self->HandleMessage(hwnd, message, wparam, lparam);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      // Cleared first so that the nested Destroy does not call DestroyWindow on a window that is
      // already going away.
      window_ = nullptr;
      Destroy();
      if (quit_on_destroy_) PostQuitMessage(0);
      return 0;
    case WM_SIZE: {
      RECT client{};
      GetClientRect(window_, &client);
      if (content_ != nullptr)
        MoveWindow(content_, client.left, client.top, client.right - client.left, client.bottom - client.top, TRUE);
      return 0;
    }
    case WM_ACTIVATE:
      if (content_ != nullptr) SetFocus(content_);
      return 0;
    case WM_POWERBROADCAST:
      // The posted WM_SIZE carries no real size; its handler reads the client area afresh, so this
      // just lays out the content again after resume.
      if (wparam == PBT_APMRESUMECRITICAL || wparam == PBT_APMRESUMESUSPEND || wparam == PBT_APMRESUMEAUTOMATIC)
        PostMessageW(hwnd, WM_SIZE, SIZE_RESTORED, 0);
      return TRUE;
    case WM_DPICHANGED: {
      // Another process can send the message with no rectangle.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      if (suggested == nullptr) return 0;
      // The rectangle holds edges, not a size: left 100 and right 1380 give a width of 1280.
      // SWP_NOZORDER makes the null second argument ignored.
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
      ApplyTitleBarTheme(hwnd);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

bool Win32Window::OnCreated() { return true; }

void Win32Window::OnDestroying() {}

// Needs an existing window_, so OnCreated is the earliest fitting place to call it.
void Win32Window::AttachContent(HWND child) {
  content_ = child;
  SetParent(child, window_);
  RECT client = ClientArea();
  MoveWindow(child, client.left, client.top, client.right - client.left, client.bottom - client.top, TRUE);
  SetFocus(content_);
}

RECT Win32Window::ClientArea() const {
  RECT client{};
  GetClientRect(window_, &client);
  return client;
}

void Win32Window::ApplyTitleBarTheme(HWND hwnd) {
  DWORD light_theme = 0;
  DWORD size = sizeof(light_theme);
  // If the value cannot be read, the title bar keeps its current look.
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light_theme, &size) != ERROR_SUCCESS)
    return;
  // The setting says "light", the attribute says "dark", so it is inverted: 0 gives TRUE, 1 gives
  // FALSE.
  BOOL dark = light_theme == 0 ? TRUE : FALSE;
  DwmSetWindowAttribute(hwnd, kUseImmersiveDarkMode, &dark, sizeof(dark));
}
