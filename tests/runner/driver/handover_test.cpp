// One running instance per desktop: a second start hands its link to the
// first window and gives up, unless a switch asks for a window of its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "harness.h"
#include "hex_text.h"

using namespace harness;

namespace {

enum class FirstWindow { kHidden, kMinimized, kMaximized, kMaximizedThenMinimized, kRenamed };

struct HandOverCase {
  const char* name;
  FirstWindow first_state;
  std::vector<std::wstring> second_arguments;
  bool hands_over;
};

std::string AppLinkLine(const std::vector<std::wstring>& arguments) {
  std::string line = "app_link_received";
  for (const std::wstring& argument : arguments) line += " " + runner_test::LowerHex(Narrow(argument));
  return line;
}

class HandOver : public testing::TestWithParam<HandOverCase> {};

TEST_P(HandOver, SecondStartDefersToTheRunningWindowOrOpensItsOwn) {
  const HandOverCase& c = GetParam();
  RunnerProcess first({});
  HWND window = first.WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(first.WaitForTraceLine("frame"));
  switch (c.first_state) {
    case FirstWindow::kHidden:
      break;
    case FirstWindow::kMinimized:
      ShowWindow(window, SW_MINIMIZE);
      ASSERT_TRUE(Eventually([&] { return IsIconic(window) != FALSE; }));
      break;
    case FirstWindow::kMaximized:
      ShowWindow(window, SW_MAXIMIZE);
      ASSERT_TRUE(Eventually([&] { return IsZoomed(window) != FALSE; }));
      break;
    case FirstWindow::kMaximizedThenMinimized:
      ShowWindow(window, SW_MAXIMIZE);
      ASSERT_TRUE(Eventually([&] { return IsZoomed(window) != FALSE; }));
      ShowWindow(window, SW_MINIMIZE);
      ASSERT_TRUE(Eventually([&] { return IsIconic(window) != FALSE; }));
      break;
    case FirstWindow::kRenamed:
      SetWindowTextW(window, L"Corvia Tasvel - renamed by the application");
      break;
  }

  RunnerProcess second({.arguments = c.second_arguments});
  if (c.hands_over) {
    EXPECT_EQ(second.WaitForExit(), 1u);
    EXPECT_EQ(RunnerWindows(), std::vector<HWND>{window}) << "the second start created no window";
    EXPECT_TRUE(LinesStartingWith(second.Trace(), "engine_create").empty());
    EXPECT_EQ(CountLines(second.Trace(), "send_app_link"), 1u);
    EXPECT_EQ(LinesStartingWith(first.Trace(), "app_link_received"),
              std::vector<std::string>{AppLinkLine(c.second_arguments)});

    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_FALSE(IsIconic(window));
    // Restoring a window minimized from maximized brings it back maximized.
    EXPECT_EQ(IsZoomed(window) != FALSE, c.first_state == FirstWindow::kMaximized ||
                                             c.first_state == FirstWindow::kMaximizedThenMinimized);
    EXPECT_EQ(GetForegroundWindow(), window);
  } else {
    HWND own = second.WaitForWindow();
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, window);
    ASSERT_TRUE(second.WaitForTraceLine("frame"));
    EXPECT_TRUE(LinesStartingWith(first.Trace(), "app_link_received").empty());
    EXPECT_EQ(CountLines(second.Trace(), "send_app_link"), 0u);
    EXPECT_EQ(second.Close(), 0u);
  }
  EXPECT_EQ(first.Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandOver,
    testing::Values(
        HandOverCase{"hidden_shown_normally", FirstWindow::kHidden, {}, true},
        HandOverCase{"minimized_restored", FirstWindow::kMinimized, {L"corvia://import?url=x y", L""}, true},
        HandOverCase{"minimized_from_maximized_restored", FirstWindow::kMaximizedThenMinimized, {}, true},
        HandOverCase{"maximized_kept", FirstWindow::kMaximized, {L"corvia://connect"}, true},
        HandOverCase{"restart_anywhere", FirstWindow::kHidden, {L"corvia://a", L"--restart"}, false},
        HandOverCase{"exit_switch", FirstWindow::kHidden, {L"--exit"}, false},
        HandOverCase{"restart_in_other_case", FirstWindow::kHidden, {L"--Restart"}, true},
        HandOverCase{"exit_with_value", FirstWindow::kHidden, {L"--exit=1"}, true},
        HandOverCase{"title_changed_by_application", FirstWindow::kRenamed, {}, false}),
    [](const testing::TestParamInfo<HandOverCase>& info) { return std::string(info.param.name); });

// A window of the runner's class and title made by another program: this
// driver, on a thread of its own that serves its messages. It counts what a
// hand-over would send it.
class ForeignWindow {
 public:
  ForeignWindow() {
    thread_ = std::thread([this] { Run(); });
    Eventually([&] { return ready_.load(); });
  }
  ~ForeignWindow() {
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  ForeignWindow(const ForeignWindow&) = delete;
  ForeignWindow& operator=(const ForeignWindow&) = delete;

  HWND window() const { return window_; }
  int copy_data_received() const { return copy_data_.load(); }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<ForeignWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && self != nullptr) {
      ++self->copy_data_;
      return TRUE;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void Run() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &Procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kWindowClass;
    RegisterClassW(&window_class);  // already registered by an earlier case: fine
    window_ = CreateWindowExW(0, kWindowClass, kWindowTitle, WS_OVERLAPPEDWINDOW, 10, 10, 400, 300, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (window_ != nullptr) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ready_ = true;
    if (window_ == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<int> copy_data_{0};
  HWND window_ = nullptr;
};

enum class Running {
  kForeignWindow,             // only another program's window
  kRunnerCopyElsewhere,       // the runner's executable copied to another folder
  kForeignWindowAboveRunner,  // another program's window, found before the real instance
  kRunnerByPathInOtherCase,   // the same executable, started by a path in another case
};

struct ForeignHandOverCase {
  const char* name;
  Running running;
  bool hands_over;
};

std::wstring Upper(std::wstring text) {
  CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

class ForeignHandOver : public testing::TestWithParam<ForeignHandOverCase> {};

TEST_P(ForeignHandOver, TheLinkGoesOnlyToThisExecutablesOwnWindow) {
  const ForeignHandOverCase& c = GetParam();
  std::optional<RunnerProcess> first;
  std::optional<ForeignWindow> foreign;
  std::wstring second_executable = RunnerExecutable();
  switch (c.running) {
    case Running::kForeignWindow:
      foreign.emplace();
      break;
    case Running::kRunnerCopyElsewhere: {
      const std::wstring elsewhere = FreshWorkFolder(L"runner-copy");
      ASSERT_TRUE(CopyRunnerInto(elsewhere));
      first.emplace(RunnerProcess::Options{.executable = elsewhere + L"\\CorviaTasvel.exe"});
      break;
    }
    case Running::kForeignWindowAboveRunner:
      first.emplace(RunnerProcess::Options{});
      ASSERT_NE(first->WaitForWindow(), nullptr);
      ASSERT_TRUE(first->WaitForTraceLine("frame"));
      foreign.emplace();
      break;
    case Running::kRunnerByPathInOtherCase:
      first.emplace(RunnerProcess::Options{});
      second_executable = Upper(second_executable);
      break;
  }
  if (foreign) ASSERT_NE(foreign->window(), nullptr);
  if (first) {
    ASSERT_NE(first->WaitForWindow(), nullptr);
    ASSERT_TRUE(first->WaitForTraceLine("frame"));
  }
  if (c.running == Running::kForeignWindowAboveRunner)
    ASSERT_EQ(FindWindowW(kWindowClass, kWindowTitle), foreign->window()) << "the foreign window is not found first";

  const std::vector<std::wstring> link{L"corvia://import?url=x"};
  RunnerProcess second({.executable = second_executable, .arguments = link});
  if (c.hands_over) {
    EXPECT_EQ(second.WaitForExit(), 1u);
    EXPECT_EQ(LinesStartingWith(first->Trace(), "app_link_received"), std::vector<std::string>{AppLinkLine(link)});
  } else {
    HWND own = second.WaitForWindow();
    ASSERT_NE(own, nullptr) << "the second start created no window of its own";
    ASSERT_TRUE(second.WaitForTraceLine("frame"));
    EXPECT_EQ(CountLines(second.Trace(), "send_app_link"), 0u);
    if (first) EXPECT_TRUE(LinesStartingWith(first->Trace(), "app_link_received").empty());
    EXPECT_EQ(second.Close(), 0u);
  }
  if (foreign) {
    EXPECT_EQ(foreign->copy_data_received(), 0) << "the link went to another program's window";
    EXPECT_FALSE(IsWindowVisible(foreign->window())) << "another program's window was brought forward";
  }
  if (first) EXPECT_EQ(first->Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignHandOver,
    testing::Values(ForeignHandOverCase{"window_of_another_program", Running::kForeignWindow, false},
                    ForeignHandOverCase{"runner_copy_in_another_folder", Running::kRunnerCopyElsewhere, false},
                    ForeignHandOverCase{"another_programs_window_found_first", Running::kForeignWindowAboveRunner, true},
                    ForeignHandOverCase{"same_executable_by_path_in_other_case", Running::kRunnerByPathInOtherCase, true}),
    [](const testing::TestParamInfo<ForeignHandOverCase>& info) { return std::string(info.param.name); });

}  // namespace
