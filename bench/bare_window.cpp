// Baseline of row 9: a bare program that creates the runner's hidden window
// (same class, title, style, placement at the monitor's scale, same manifest),
// then runs a message loop until the window is closed. runner_bench times both
// until the window exists.
#include <windows.h>
#include <shellscalingapi.h>

namespace {

constexpr wchar_t kWindowClassName[] = L"CORVIATASVEL_RUNNER_WIN32_WINDOW";

int scale(int value, unsigned dpi) { return static_cast<int>(value * static_cast<double>(dpi) / 96.0); }

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int APIENTRY wWinMain(HINSTANCE instance, HINSTANCE, wchar_t*, int) {
  WNDCLASSW window_class{};
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(101));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kWindowClassName;
  if (RegisterClassW(&window_class) == 0) return 1;

  const HMONITOR monitor = MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONEAREST);
  UINT dpi = 96, dpi_y = 96;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi, &dpi_y))) dpi = 96;
  const HWND window = CreateWindowExW(0, kWindowClassName, L"Corvia Tasvel", WS_OVERLAPPEDWINDOW, scale(10, dpi),
                                      scale(10, dpi), scale(1280, dpi), scale(720, dpi), nullptr, nullptr, instance,
                                      nullptr);
  if (window == nullptr) return 1;

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
