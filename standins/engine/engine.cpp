// Stand-in for the engine library: keeps the objects the runner asks for,
// hosts a child view that paints a placeholder of the application, and traces
// every call a test needs to see.
#include <windows.h>
#include <shellscalingapi.h>
#include <objbase.h>

#include <cstdio>
#include <io.h>
#include <memory>
#include <string>
#include <vector>

#include <flutter_windows.h>

#include "import_hooks.h"
#include "standin_hooks.h"
#include "trace.h"

// Embedded in its engine, so a messenger handle is valid just as long as the engine is.
struct FlutterDesktopMessenger {
  FlutterDesktopEngine* engine = nullptr;
};

struct FlutterDesktopPluginRegistrar {
  std::string name;
  FlutterDesktopEngine* engine = nullptr;
  // Null until a handler is set. There is one slot, so a later handler replaces the earlier one.
  FlutterDesktopOnPluginRegistrarDestroyed destruction_handler = nullptr;
};

struct WindowProcDelegate {
  FlutterDesktopWindowProcCallback callback = nullptr;
  void* user_data = nullptr;
};

struct FlutterDesktopEngine {
  FlutterDesktopMessenger messenger;
  // Held by pointer so that handles already given out stay valid when the vector grows.
  std::vector<std::unique_ptr<FlutterDesktopPluginRegistrar>> registrars;
  std::vector<WindowProcDelegate> window_proc_delegates;
  // Fires once: OnFrame clears it before the call.
  VoidCallback next_frame_callback = nullptr;
  void* next_frame_user_data = nullptr;

  // The body runs before the members are destroyed, so a handler that tears down its wrapper can
  // still unregister window procedure delegates through the registrar's engine pointer. A handler
  // must not add registrars, as that would upset the loop.
  ~FlutterDesktopEngine() {
    // As the engine does: each registrar's owner hears of its end first.
    for (const auto& registrar : registrars)
      if (registrar->destruction_handler != nullptr) registrar->destruction_handler(registrar.get());
  }
};

struct FlutterDesktopView {
  HWND window = nullptr;
};

struct FlutterDesktopViewController {
  // Owned from FlutterDesktopViewControllerCreate on, and destroyed with the controller.
  std::unique_ptr<FlutterDesktopEngine> engine;
  FlutterDesktopView view;
  bool shown_top_level = false;
  // Set for the whole of FlutterDesktopViewControllerDestroy.
  bool destroying = false;
};

namespace {

constexpr wchar_t kViewClassName[] = L"CORVIA_STANDIN_FLUTTER_VIEW";

// Set in DllMain; the window class and the view are created under this module.
HINSTANCE engine_module = nullptr;

// GetConsoleMode succeeds only on console handles, so a stream redirected to a file or pipe counts
// as no console.
bool WritesToConsole(FILE* stream) {
  const intptr_t handle = _get_osfhandle(_fileno(stream));
  DWORD mode = 0;
  return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != FALSE;
}

// "sta", "mta" or "none": what the runner initialised on this thread.
std::string ComApartment() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  if (FAILED(CoGetApartmentType(&type, &qualifier))) return "none";
  // The main STA is merely the first one in the process, so it is reported as a plain "sta".
  return type == APTTYPE_STA || type == APTTYPE_MAINSTA ? "sta" : type == APTTYPE_MTA ? "mta" : "other";
}

// A null pointer becomes the word "null", which keeps a path that was not given apart from one
// that was.
std::string WideField(const wchar_t* text) { return text == nullptr ? "null" : standin::Hex(standin::Utf8(text)); }

// Writes to a reserved page that has no access. (Address 0 is no choice: Wine
// may have the low memory area mapped.)
void RaiseAccessViolation() {
  // Reserved but never committed, so a write to it faults.
  void* page = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
  int* volatile address = static_cast<int*>(page);
  *address = 1;
}

DWORD WINAPI CrashingThread(void*) {
  // Traced before the fault, since this thread gets no further; a test can compare the id with the
  // one the runner's filter reports.
  standin::TraceLine("crash_thread " + std::to_string(GetCurrentThreadId()));
  RaiseAccessViolation();
  return 0;
}

enum class CrashMoment { kFirstCall, kRedraw };

// Test switch: make an unhandled access violation reach the runner's filter,
// "ui" or "thread" when the view is first drawn, "first_call" in the runner's
// first call into the engine, just after its start and before its window.
void CrashIfAsked(CrashMoment moment) {
  // The two moments react to different modes: the first call to "first_call" alone, a redraw to
  // "ui" and "thread". The variable is read afresh on every call.
  const std::string mode = standin::Environment("CORVIA_STANDIN_CRASH");
  if (moment == CrashMoment::kFirstCall) {
    if (mode != "first_call") return;
    standin::TraceLine("crash_thread " + std::to_string(GetCurrentThreadId()));
    RaiseAccessViolation();
  } else if (mode == "ui") {
    standin::TraceLine("crash_thread " + std::to_string(GetCurrentThreadId()));
    RaiseAccessViolation();
  } else if (mode == "thread") {
    HANDLE thread = CreateThread(nullptr, 0, &CrashingThread, nullptr, 0, nullptr);
    // Closing the handle does not stop the thread; it only gives up a reference nobody needs.
    if (thread != nullptr) CloseHandle(thread);
  }
}

// Draws everything from the current client size. For 1000 by 700 the rail is 200 wide, the circle
// is centred at 600, 350, and the cards span 240 to 580 and 620 to 960.
void PaintPlaceholder(HWND window) {
  PAINTSTRUCT paint;
  // BeginPaint also validates the update region; without it Windows would keep sending WM_PAINT.
  HDC dc = BeginPaint(window, &paint);
  RECT client;
  GetClientRect(window, &client);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;

  auto fill = [dc](RECT area, COLORREF color) {
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(dc, &area, brush);
    DeleteObject(brush);
  };
  fill(client, RGB(244, 246, 250));
  const int rail = width / 5;
  fill(RECT{0, 0, rail, height}, RGB(28, 52, 84));
  fill(RECT{rail, 0, width, 56}, RGB(255, 255, 255));
  // Tops at 90, 142, 194, 246 and 298, each bar 34 high, with the first in the highlight colour.
  for (int item = 0; item < 5; ++item) {
    const int top = 90 + item * 52;
    fill(RECT{18, top, rail - 18, top + 34}, item == 0 ? RGB(56, 132, 196) : RGB(44, 72, 110));
  }
  // The connect button and two cards.
  const int centre_x = rail + (width - rail) / 2;
  const int centre_y = height / 2;
  HBRUSH button = CreateSolidBrush(RGB(56, 132, 196));
  HGDIOBJ old_brush = SelectObject(dc, button);
  // The null pen leaves the circle without an outline. It is a stock object and is not deleted,
  // unlike the brush, which must be selected out of the DC before DeleteObject.
  HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
  Ellipse(dc, centre_x - 80, centre_y - 80, centre_x + 80, centre_y + 80);
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
  DeleteObject(button);
  fill(RECT{rail + 40, height - 170, centre_x - 20, height - 40}, RGB(255, 255, 255));
  fill(RECT{centre_x + 20, height - 170, width - 40, height - 40}, RGB(255, 255, 255));

  SetBkMode(dc, TRANSPARENT);
  // A negative height asks for a character height of 22 units instead of a cell height.
  HFONT font = CreateFontW(-22, 0, 0, 0, FW_SEMIBOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
  HGDIOBJ old_font = SelectObject(dc, font);
  SetTextColor(dc, RGB(28, 52, 84));
  RECT title{rail + 24, 0, width, 56};
  DrawTextW(dc, L"Corvia Tasvel", -1, &title, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
  SetTextColor(dc, RGB(255, 255, 255));
  RECT label{centre_x - 80, centre_y - 80, centre_x + 80, centre_y + 80};
  DrawTextW(dc, L"Connect", -1, &label, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
  SetTextColor(dc, RGB(120, 130, 145));
  RECT note{rail, centre_y + 96, width, centre_y + 130};
  DrawTextW(dc, L"engine stand-in placeholder", -1, &note, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
  SelectObject(dc, old_font);
  DeleteObject(font);
  EndPaint(window, &paint);
}

// Null until creation has stored the pointer and again once destruction starts, so callers must
// check.
FlutterDesktopViewController* ControllerOf(HWND window) {
  return reinterpret_cast<FlutterDesktopViewController*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Stands for one rendered frame. It runs from the message loop, on the message that
// FlutterDesktopViewControllerForceRedraw posts.
void OnFrame(HWND view) {
  FlutterDesktopViewController* controller = ControllerOf(view);
  if (controller == nullptr) return;
  standin::TraceLine("frame");
  FlutterDesktopEngine* engine = controller->engine.get();
  if (engine->next_frame_callback != nullptr) {
    // Copied and cleared before the call, so the callback can set a new one for the following
    // frame without it being wiped afterwards.
    VoidCallback callback = engine->next_frame_callback;
    engine->next_frame_callback = nullptr;
    standin::TraceLine("next_frame_callback");
    callback(engine->next_frame_user_data);
  }
  // Test switch: what the application does through its window plug-in.
  if (!controller->shown_top_level && standin::Environment("CORVIA_STANDIN_SHOW_WINDOW") == "1") {
    controller->shown_top_level = true;
    HWND top_level = GetAncestor(view, GA_ROOT);
    // Without a separate top-level window above the view there is nothing to show.
    if (top_level != nullptr && top_level != view) {
      standin::TraceLine("show_window");
      ShowWindow(top_level, SW_SHOWNORMAL);
    }
  }
  // Test switch: the application asked to exit, and the engine ends the
  // message loop itself, with the window still open.
  if (standin::Environment("CORVIA_STANDIN_EXIT_AT_FRAME") == "1") {
    standin::TraceLine("application_exit");
    PostQuitMessage(0);
  }
}

LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT:
      PaintPlaceholder(window);
      return 0;
    case WM_ERASEBKGND:
      // Claims the background is erased; WM_PAINT fills the whole client area anyway, and this
      // avoids flicker.
      return 1;
    case WM_PASTE:
      // The trace shows that the message got as far as this procedure instead of being handled by
      // one installed over it.
      standin::TraceLine("view_proc_paste");
      return 0;
    case WM_SIZE:
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    case CORVIA_STANDIN_FRAME:
      OnFrame(window);
      return 0;
    case CORVIA_STANDIN_SEND_DPICHANGED: {
      // The position comes in wparam and the size in lparam: 100, 50 and 800, 600 give the
      // rectangle 100, 50, 900, 650. The casts to SHORT keep negative positions, such as those on
      // a monitor left of the primary one: 0xFF9C is -100.
      RECT suggested{static_cast<SHORT>(LOWORD(wparam)), static_cast<SHORT>(HIWORD(wparam)), 0, 0};
      suggested.right = suggested.left + static_cast<SHORT>(LOWORD(lparam));
      suggested.bottom = suggested.top + static_cast<SHORT>(HIWORD(lparam));
      HWND top_level = GetAncestor(window, GA_ROOT);
      // 144 is 150 % of the usual 96. The message must be sent, not posted, because the rectangle
      // lives on this stack frame.
      return SendMessageW(top_level, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    }
    case CORVIA_STANDIN_DESTROY_VIEW:
      // Windows lets only the creating thread destroy a window, so the request has to arrive as a
      // message handled on that thread.
      return DestroyWindow(window);
    case WM_NCDESTROY: {
      // Whoever replaced this procedure must have handed it back by now.
      const bool restored = GetWindowLongPtrW(window, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&ViewProc);
      // This is the last message a window receives, so a property still found now was not removed
      // by its owner.
      const bool property_left = GetPropW(window, L"CorviaTasvelFlutterWindow") != nullptr;
      standin::TraceLine(std::string("view_ncdestroy proc_restored=") + (restored ? "1" : "0") +
                         " property=" + (property_left ? "1" : "0"));
      return DefWindowProcW(window, message, wparam, lparam);
    }
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void RegisterViewClass() {
  WNDCLASSW window_class{};
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = &ViewProc;
  window_class.hInstance = engine_module;
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kViewClassName;
  RegisterClassW(&window_class);  // fails harmlessly when already registered
}

}  // namespace

extern "C" {

// Records the settings and the state of the calling thread (DPI awareness, COM apartment) as they
// are at this moment. The properties are only read during the call; no pointer from them is kept.
// The caller owns the engine until it passes it to a view controller.
FlutterDesktopEngineRef FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties* properties) {
  if (properties == nullptr) return nullptr;
  // A null list is traced as "null" and an empty one as nothing, while entries are joined by
  // commas.
  std::string argv = "null";
  if (properties->dart_entrypoint_argv != nullptr) {
    argv.clear();
    for (int i = 0; i < properties->dart_entrypoint_argc; ++i) {
      if (i > 0) argv.push_back(',');
      const char* argument = properties->dart_entrypoint_argv[i];
      argv += argument == nullptr ? "null" : standin::Hex(argument);
    }
  }
  const char* entrypoint = properties->dart_entrypoint;
  standin::TraceLine(
      "engine_create assets=" + WideField(properties->assets_path) + " icu=" + WideField(properties->icu_data_path) +
      " aot=" + WideField(properties->aot_library_path) +
      " entrypoint=" + (entrypoint == nullptr ? std::string("null") : standin::Hex(entrypoint)) +
      " argc=" + std::to_string(properties->dart_entrypoint_argc) + " argv=" + argv +
      " gpu_preference=" + std::to_string(properties->gpu_preference) +
      " ui_thread_policy=" + std::to_string(properties->ui_thread_policy) +
      " accessibility_mode=" + std::to_string(properties->accessibility_mode) +
      " impeller_switch=" + std::to_string(properties->impeller_switch) +
      " enable_flutter_gpu=" + (properties->enable_flutter_gpu ? "1" : "0") + " dpi_awareness=" +
      std::to_string(static_cast<int>(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()))) +
      " com_apartment=" + ComApartment());
  auto* engine = new FlutterDesktopEngine();
  engine->messenger.engine = engine;
  return engine;
}

// For an engine that no view controller took over; a controller deletes its own, and a second
// delete would be fatal.
bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine) {
  standin::TraceLine("engine_destroy");
  delete engine;
  return true;
}

FlutterDesktopMessengerRef FlutterDesktopEngineGetMessenger(FlutterDesktopEngineRef engine) {
  standin::TraceLine("engine_get_messenger");
  return engine == nullptr ? nullptr : &engine->messenger;
}

// Every call adds a new registrar, even for a name used before. The engine keeps ownership, and
// the handle lasts as long as the engine.
FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine,
                                                                        const char* plugin_name) {
  if (engine == nullptr || plugin_name == nullptr) return nullptr;
  standin::TraceLine(std::string("registrar ") + plugin_name);
  auto registrar = std::make_unique<FlutterDesktopPluginRegistrar>();
  registrar->name = plugin_name;
  registrar->engine = engine;
  engine->registrars.push_back(std::move(registrar));
  return engine->registrars.back().get();
}

void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine, VoidCallback callback,
                                              void* user_data) {
  if (engine == nullptr) return;
  standin::TraceLine("set_next_frame_callback");
  // Replaces a callback that has not run yet; null cancels it.
  engine->next_frame_callback = callback;
  engine->next_frame_user_data = user_data;
}

void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine) {
  if (engine == nullptr) return;
  standin::TraceLine("reload_system_fonts");
}

// Takes over a non-null engine whether or not it succeeds: on each failure below the engine is
// destroyed, so the caller must not touch it after a null return.
FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height,
                                                                   FlutterDesktopEngineRef engine) {
  standin::TraceLine("view_controller_create width=" + std::to_string(width) + " height=" + std::to_string(height));
  if (engine == nullptr) return nullptr;
  // Test switch: the engine cannot set up its view.
  if (standin::Environment("CORVIA_STANDIN_FAIL_VIEW") == "1") {
    delete engine;
    return nullptr;
  }
  auto controller = std::make_unique<FlutterDesktopViewController>();
  controller->engine.reset(engine);
  RegisterViewClass();
  // Created without a parent window of its own; the runner re-parents it.
  controller->view.window = CreateWindowExW(0, kViewClassName, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                                            width, height, HWND_MESSAGE, nullptr, engine_module, nullptr);
  // The unique_ptr destroys the controller on this path, and the engine with it.
  if (controller->view.window == nullptr) return nullptr;
  // Messages sent while the window was being created found no controller here.
  SetWindowLongPtrW(controller->view.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(controller.get()));
  return controller.release();
}

// The view goes first and the engine after it, with the registrars' destruction handlers running
// inside the final delete.
void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller) {
  if (controller == nullptr) return;
  standin::TraceLine("view_controller_destroy");
  controller->destroying = true;
  // The view may already be gone, because destroying a parent window destroys its children.
  if (controller->view.window != nullptr && IsWindow(controller->view.window)) {
    // Cleared before the window is destroyed, so that a frame message handled from here on finds
    // no controller and does nothing.
    SetWindowLongPtrW(controller->view.window, GWLP_USERDATA, 0);
    DestroyWindow(controller->view.window);
  }
  delete controller;
}

FlutterDesktopViewRef FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller) {
  return controller == nullptr ? nullptr : &controller->view;
}

void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller) {
  if (controller == nullptr) return;
  standin::TraceLine("force_redraw");
  CrashIfAsked(CrashMoment::kRedraw);
  if (controller->view.window != nullptr) {
    InvalidateRect(controller->view.window, nullptr, FALSE);
    // Posted, not sent: the frame and its callback run later from the message loop, after this
    // call has returned.
    PostMessageW(controller->view.window, CORVIA_STANDIN_FRAME, 0, 0);
  }
}

bool FlutterDesktopViewControllerHandleTopLevelWindowProc(FlutterDesktopViewControllerRef controller, HWND hwnd,
                                                          UINT message, WPARAM wparam, LPARAM lparam,
                                                          LRESULT* result) {
  if (controller == nullptr) return false;
  // The real controller is gone or half gone by now: whoever calls here
  // would read freed memory.
  if (controller->destroying) standin::TraceLine("top_level_proc_while_destroying message=" + std::to_string(message));
  // Delegates are asked in the order they were registered, and the first to claim the message ends
  // the search. `result` is written only then and may be null.
  for (const WindowProcDelegate& delegate : controller->engine->window_proc_delegates) {
    LRESULT delegate_result = 0;
    if (delegate.callback(hwnd, message, wparam, lparam, delegate.user_data, &delegate_result)) {
      if (result != nullptr) *result = delegate_result;
      return true;
    }
  }
  return false;
}

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) { return view == nullptr ? nullptr : view->window; }

// Nothing is delivered; true means only that the messenger and channel were given. A null message
// is traced with size 0, whatever size came with it.
bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel, const uint8_t* message,
                                 size_t message_size) {
  if (messenger == nullptr || channel == nullptr) return false;
  standin::TraceLine(std::string("messenger_send channel=") + channel + " bytes=" +
                     standin::Hex(message, message == nullptr ? 0 : message_size));
  return true;
}

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger, const char* channel,
                                          const uint8_t* message, const size_t message_size,
                                          const FlutterDesktopBinaryReply reply, void* user_data) {
  if (!FlutterDesktopMessengerSend(messenger, channel, message, message_size)) return false;
  // No Dart side listens here: the answer is the empty reply of a channel
  // without a handler.
  if (reply != nullptr) reply(nullptr, 0, user_data);
  return true;
}

void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef, const FlutterDesktopMessageResponseHandle*,
                                         const uint8_t* data, size_t data_length) {
  standin::TraceLine("messenger_send_response bytes=" + standin::Hex(data, data == nullptr ? 0 : data_length));
}

// The callback is not stored, so none is ever invoked; the trace tells only whether one was set or
// cleared.
void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                        FlutterDesktopMessageCallback callback, void*) {
  if (messenger == nullptr || channel == nullptr) return;
  standin::TraceLine(std::string("messenger_set_callback channel=") + channel + " set=" + (callback ? "1" : "0"));
}

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(FlutterDesktopPluginRegistrarRef registrar) {
  // All registrars of an engine share its one messenger.
  return registrar == nullptr ? nullptr : &registrar->engine->messenger;
}

void FlutterDesktopPluginRegistrarSetDestructionHandler(FlutterDesktopPluginRegistrarRef registrar,
                                                        FlutterDesktopOnPluginRegistrarDestroyed callback) {
  if (registrar != nullptr) registrar->destruction_handler = callback;
}

// The delegate goes into the engine's list, not the registrar's, so `user_data` must stay valid
// until it is unregistered.
void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(FlutterDesktopPluginRegistrarRef registrar,
                                                                     FlutterDesktopWindowProcCallback delegate,
                                                                     void* user_data) {
  if (registrar == nullptr || delegate == nullptr) return;
  registrar->engine->window_proc_delegates.push_back({delegate, user_data});
}

void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(FlutterDesktopPluginRegistrarRef registrar,
                                                                       FlutterDesktopWindowProcCallback delegate) {
  if (registrar == nullptr) return;
  // Matches on the function alone, without regard to `user_data`.
  std::erase_if(registrar->engine->window_proc_delegates,
                [&](const WindowProcDelegate& entry) { return entry.callback == delegate; });
}

// Falls back to the screen DC's horizontal DPI when the monitor is null or the query fails.
// GetDpiForMonitor gives the same value for both axes, so returning one is enough.
UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor) {
  CrashIfAsked(CrashMoment::kFirstCall);
  UINT dpi_x = 96;
  UINT dpi_y = 96;
  if (monitor == nullptr || FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) {
    HDC screen = GetDC(nullptr);
    dpi_x = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
    ReleaseDC(nullptr, screen);
  }
  standin::TraceLine("dpi_for_monitor " + std::to_string(dpi_x));
  return dpi_x;
}

// Flushes both streams, then traces whether each one leads to a console.
void FlutterDesktopResyncOutputStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
  standin::TraceLine(std::string("resync_output_streams stdout_console=") + (WritesToConsole(stdout) ? "1" : "0") +
                     " stderr_console=" + (WritesToConsole(stderr) ? "1" : "0"));
}

void CorviaStandinTrace(const char* line) {
  if (line != nullptr) standin::TraceLine(line);
}

const char* CorviaStandinRegistrarName(FlutterDesktopPluginRegistrarRef registrar) {
  // Points into the registrar's own string, so it must not be used after the engine is gone.
  return registrar == nullptr ? "" : registrar->name.c_str();
}

}  // extern "C"

// Runs before any exported function can be called, so the module handle and the import hooks are
// in place by then. Thread notifications are ignored.
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    engine_module = module;
    standin::InstallImportHooks();
  }
  return TRUE;
}
