// The runner's window classes hosted in this process with the stand-in engine,
// for what another process cannot see: destruction order, the view's window
// procedure, the quit message and the window class's lifetime.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine_project.h"
#include "flutter_window.h"
#include "win32_window.h"

namespace {

constexpr char kPasteSend[] = "messenger_send channel=clipboard_ext bytes=0705706173746500";
constexpr char kViewHandedBack[] = "view_ncdestroy proc_restored=1 property=0";
constexpr wchar_t kTitle[] = L"Corvia Tasvel in-process";

// The stand-in engine's trace file (CORVIA_STANDIN_TRACE, set by the suite).
std::vector<std::string> Trace() {
  char buffer[1024];
  DWORD length = GetEnvironmentVariableA("CORVIA_STANDIN_TRACE", buffer, sizeof buffer);
  std::string path(buffer, length < sizeof buffer ? length : 0);
  if (!path.empty() && path[0] == '/') {
    for (char& c : path)
      if (c == '/') c = '\\';
    path = "Z:" + path;
  }
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

size_t Count(const std::string& exact) {
  size_t count = 0;
  for (const std::string& line : Trace()) count += line == exact ? 1 : 0;
  return count;
}

flutter::DartProject TestProject() { return ApplicationProject({}); }

size_t CountStartingWith(const std::string& prefix) {
  size_t count = 0;
  for (const std::string& line : Trace()) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

constexpr char kMidDestruction[] = "top_level_proc_while_destroying";

HWND ViewOf(HWND top_level) { return FindWindowExW(top_level, nullptr, L"CORVIA_STANDIN_FLUTTER_VIEW", nullptr); }

bool ClassRegistered() {
  WNDCLASSEXW info{sizeof(info)};
  return GetClassInfoExW(GetModuleHandleW(nullptr), Win32Window::kWindowClassName, &info) != FALSE;
}

TEST(FlutterWindowInProcess, ViewProcedureIsReplacedAndHandedBackWhenTheViewGoesFirst) {
  FlutterWindow window(TestProject());
  ASSERT_TRUE(window.Create(kTitle, {10, 10}, {640, 480}, false));
  HWND view = ViewOf(window.GetHandle());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(GetPropW(view, FlutterWindow::kWindowPropertyName), static_cast<HANDLE>(&window));
  EXPECT_NE(GetWindowLongPtrW(view, GWLP_WNDPROC), GetClassLongPtrW(view, GCLP_WNDPROC));

  const size_t sends = Count(kPasteSend);
  EXPECT_EQ(SendMessageW(view, WM_PASTE, 0, 0), 0);
  EXPECT_EQ(Count(kPasteSend), sends + 1);

  const size_t handed_back = Count(kViewHandedBack);
  DestroyWindow(view);
  EXPECT_EQ(Count(kViewHandedBack), handed_back + 1);
  // The top-level window still forwards pastes, and closes cleanly.
  EXPECT_EQ(SendMessageW(window.GetHandle(), WM_PASTE, 0, 0), 0);
  EXPECT_EQ(Count(kPasteSend), sends + 2);
  window.Destroy();
  EXPECT_EQ(window.GetHandle(), nullptr);
}

// Sends a paste to its own window right after the host's OnDestroying.
class PasteAfterDestroying : public FlutterWindow {
 public:
  using FlutterWindow::FlutterWindow;
  HWND window_to_paste_into = nullptr;
  // Set only once the paste has been sent from inside OnDestroying.
  std::optional<LRESULT> paste_result;
  size_t sends_before = 0;
  size_t sends_after = 0;

 protected:
  void OnDestroying() override {
    FlutterWindow::OnDestroying();
    if (window_to_paste_into == nullptr) return;
    sends_before = Count(kPasteSend);
    paste_result = SendMessageW(window_to_paste_into, WM_PASTE, 0, 0);
    sends_after = Count(kPasteSend);
    window_to_paste_into = nullptr;
  }
};

TEST(FlutterWindowInProcess, NoPasteIsSentOnceTheChannelIsGone) {
  PasteAfterDestroying window(TestProject());
  ASSERT_TRUE(window.Create(kTitle, {10, 10}, {640, 480}, false));
  // The same paste before the end is sent: the count below can move.
  const size_t sends = Count(kPasteSend);
  ASSERT_EQ(SendMessageW(window.GetHandle(), WM_PASTE, 0, 0), 0);
  ASSERT_EQ(Count(kPasteSend), sends + 1);

  window.window_to_paste_into = window.GetHandle();
  const size_t handed_back = Count(kViewHandedBack);
  DestroyWindow(window.GetHandle());
  ASSERT_TRUE(window.paste_result.has_value()) << "OnDestroying never ran, so no paste was tried";
  EXPECT_EQ(*window.paste_result, 0);
  EXPECT_EQ(window.sends_before, sends + 1);
  EXPECT_EQ(window.sends_after, window.sends_before);
  EXPECT_EQ(Count(kViewHandedBack), handed_back + 1);
}

// What happens when the engine ends the message loop: the object goes while
// its window is still open.
TEST(FlutterWindowInProcess, DestroyingTheObjectWithItsWindowOpenReleasesTheViewFirst) {
  auto window = std::make_unique<FlutterWindow>(TestProject());
  ASSERT_TRUE(window->Create(kTitle, {10, 10}, {640, 480}, false));
  HWND handle = window->GetHandle();
  HWND view = ViewOf(handle);
  ASSERT_NE(view, nullptr);
  const size_t handed_back = Count(kViewHandedBack);
  const size_t mid_destruction = CountStartingWith(kMidDestruction);
  window.reset();
  EXPECT_FALSE(IsWindow(handle));
  EXPECT_FALSE(IsWindow(view));
  EXPECT_EQ(Count(kViewHandedBack), handed_back + 1);
  EXPECT_EQ(CountStartingWith(kMidDestruction), mid_destruction) << "a message reached the controller mid-destruction";
}

TEST(Win32WindowInProcess, QuitMessageOnlyWhenAsked) {
  for (bool quit_on_destroy : {false, true}) {
    SCOPED_TRACE(quit_on_destroy);
    Win32Window window;
    ASSERT_TRUE(window.Create(kTitle, {10, 10}, {320, 240}, false));
    window.SetQuitOnDestroy(quit_on_destroy);
    DestroyWindow(window.GetHandle());
    EXPECT_EQ(window.GetHandle(), nullptr);
    MSG message{};
    const bool quit = PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    EXPECT_EQ(quit, quit_on_destroy);
    if (quit) {
      EXPECT_EQ(message.wParam, 0u);
    }
  }
}

TEST(Win32WindowInProcess, ClassLivesAsLongAsTheLastWindowObject) {
  auto first = std::make_unique<Win32Window>();
  auto second = std::make_unique<Win32Window>();
  ASSERT_TRUE(first->Create(kTitle, {10, 10}, {320, 240}, false));
  ASSERT_TRUE(second->Create(kTitle, {20, 20}, {320, 240}, false));
  first.reset();
  EXPECT_TRUE(ClassRegistered());
  second.reset();
  EXPECT_FALSE(ClassRegistered());

  // The next window registers the class again.
  Win32Window again;
  EXPECT_TRUE(again.Create(kTitle, {10, 10}, {320, 240}, false));
  EXPECT_TRUE(ClassRegistered());
  again.Destroy();
  again.Destroy();  // nothing left to do
  EXPECT_EQ(again.GetHandle(), nullptr);
}

}  // namespace
