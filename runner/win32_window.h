// Base of the runner's top-level window: class registration, DPI-scaled hidden
// creation, title bar theme, one content child and the end of the message loop.
#pragma once

#include <windows.h>

#include <string>

class Win32Window {
 public:
  struct Point {
    int x;
    int y;
  };
  struct Size {
    int width;
    int height;
  };

  static constexpr wchar_t kWindowClassName[] = L"CORVIATASVEL_RUNNER_WIN32_WINDOW";

  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Origin and size are logical pixels (96 DPI). False when a running instance
  // took over, or when the window or its content could not be created.
  bool Create(const std::wstring& title, const Point& origin, const Size& size, bool check_running_instance);
  void Destroy();
  void SetQuitOnDestroy(bool quit_on_destroy) { quit_on_destroy_ = quit_on_destroy; }
  HWND GetHandle() const { return window_; }

  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  // Dark title bar when the system's apps use the dark theme.
  static void ApplyTitleBarTheme(HWND hwnd);

 protected:
  virtual LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  virtual bool OnCreated();
  virtual void OnDestroying();

  void AttachContent(HWND child);
  RECT ClientArea() const;

 private:
  bool quit_on_destroy_ = false;
  HWND window_ = nullptr;
  HWND content_ = nullptr;
};
