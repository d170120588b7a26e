// Window messages at the running window: paste, fonts, DPI, resume, theme.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "harness.h"
#include "standin_hooks.h"
#include "win32/owners.hpp"

using namespace harness;

namespace {

constexpr char kPasteSend[] = "messenger_send channel=clipboard_ext bytes=0705706173746500";
constexpr LRESULT kClaimResult = 0x5A5A;  // what the stand-in plug-in answers

enum class Target { kTopLevel, kView };

struct MessageCase {
  const char* name;
  const wchar_t* claimed;  // CORVIA_STANDIN_CLAIM_MESSAGES, or null
  Target target;
  UINT message;
  LRESULT expected_result;
  size_t expected_paste_sends;
  size_t expected_font_reloads;
};

class MessageRouting : public testing::TestWithParam<MessageCase> {};

TEST_P(MessageRouting, ReachesTheApplicationOnceOrNotAtAll) {
  const MessageCase& c = GetParam();
  EnvironmentChanges environment;
  if (c.claimed != nullptr) environment[L"CORVIA_STANDIN_CLAIM_MESSAGES"] = c.claimed;
  RunnerProcess runner({.environment = environment});
  HWND window = runner.WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(runner.WaitForTraceLine("frame"));
  HWND target = c.target == Target::kTopLevel ? window : ViewOf(window);
  ASSERT_NE(target, nullptr);

  EXPECT_EQ(SendMessageW(target, c.message, 0, 0), c.expected_result);

  const std::vector<std::string> trace = runner.Trace();
  EXPECT_EQ(CountLines(trace, kPasteSend), c.expected_paste_sends);
  EXPECT_EQ(LinesStartingWith(trace, "messenger_send ").size(), c.expected_paste_sends);
  EXPECT_EQ(CountLines(trace, "reload_system_fonts"), c.expected_font_reloads);
  // The view's own procedure never sees a paste.
  EXPECT_EQ(CountLines(trace, "view_proc_paste"), 0u);
  EXPECT_EQ(runner.Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageRouting,
    testing::Values(
        MessageCase{"paste_at_window", nullptr, Target::kTopLevel, WM_PASTE, 0, 1, 0},
        MessageCase{"paste_at_view", nullptr, Target::kView, WM_PASTE, 0, 1, 0},
        MessageCase{"paste_claimed_by_plugin", L"0x0302", Target::kTopLevel, WM_PASTE, kClaimResult, 0, 0},
        // Plug-ins see only the top-level window's messages.
        MessageCase{"paste_at_view_despite_claim", L"0x0302", Target::kView, WM_PASTE, 0, 1, 0},
        // Default handling of WM_FONTCHANGE answers 0.
        MessageCase{"font_change", nullptr, Target::kTopLevel, WM_FONTCHANGE, 0, 0, 1},
        MessageCase{"font_change_claimed", L"29", Target::kTopLevel, WM_FONTCHANGE, kClaimResult, 0, 0}),
    [](const testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

TEST(WindowMessages, DpiChangeAppliesTheSuggestedRectangle) {
  RunnerProcess runner({});
  HWND window = runner.WaitForWindow();
  ASSERT_TRUE(runner.WaitForTraceLine("frame"));
  // The stand-in view sends WM_DPICHANGED from inside the runner, with a
  // pointer to (100, 50) 800 x 600.
  EXPECT_EQ(SendMessageW(ViewOf(window), CORVIA_STANDIN_SEND_DPICHANGED, MAKELONG(100, 50), MAKELONG(800, 600)), 0);
  RECT actual{};
  GetWindowRect(window, &actual);
  EXPECT_EQ(actual.left, 100);
  EXPECT_EQ(actual.top, 50);
  EXPECT_EQ(actual.right, 900);
  EXPECT_EQ(actual.bottom, 650);
  // The content follows the new client area.
  RECT client{};
  GetClientRect(window, &client);
  EXPECT_TRUE(Eventually([&] {
    RECT view{};
    GetClientRect(ViewOf(window), &view);
    return view.right == client.right && view.bottom == client.bottom;
  }));
  EXPECT_EQ(runner.Close(), 0u);
}

// Access violations raised in the process `pid` while `act` runs, seen as its
// debugger at first chance: a window procedure's fault for a message sent
// from another thread can be swallowed by the system's message dispatch,
// which leaves no other trace. nullopt when the process could not be watched.
std::optional<size_t> AccessViolationsDuring(DWORD pid, const std::function<void()>& act) {
  const win32::UniqueHandle attached(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<bool> done{false};
  bool watching = false;
  size_t violations = 0;
  std::thread debugger([&] {
    if (!DebugActiveProcess(pid)) {
      SetEvent(attached.get());
      return;
    }
    DebugSetProcessKillOnExit(FALSE);
    while (!done) {
      DEBUG_EVENT event{};
      if (!WaitForDebugEvent(&event, 50)) continue;
      DWORD status = DBG_CONTINUE;
      CloseDebugEventFile(event);
      if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
        const DWORD code = event.u.Exception.ExceptionRecord.ExceptionCode;
        if (code == EXCEPTION_BREAKPOINT && !watching) {  // the break-in that completes the attach
          watching = true;
          SetEvent(attached.get());
        } else if (code != EXCEPTION_BREAKPOINT) {
          violations += code == EXCEPTION_ACCESS_VIOLATION ? 1 : 0;
          status = DBG_EXCEPTION_NOT_HANDLED;
        }
      }
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
    DebugActiveProcessStop(pid);
  });
  WaitForSingleObject(attached.get(), static_cast<DWORD>(kPatience.count()));
  const bool watched = watching;
  if (watched) act();
  done = true;
  debugger.join();
  if (!watched) return std::nullopt;
  return violations;
}

// Any process can send WM_DPICHANGED, with no rectangle at all.
TEST(WindowMessages, DpiChangeWithoutARectangleLeavesTheWindowAsItIs) {
  RunnerProcess runner({});
  HWND window = runner.WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(runner.WaitForTraceLine("frame"));
  RECT before{};
  GetWindowRect(window, &before);

  DWORD_PTR result = 1;
  LRESULT sent = 0;
  EXPECT_EQ(AccessViolationsDuring(runner.pid(),
                                   [&] {
                                     sent = SendMessageTimeoutW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), 0,
                                                                SMTO_ABORTIFHUNG, static_cast<UINT>(kPatience.count()),
                                                                &result);
                                   }),
            0u);
  EXPECT_NE(sent, 0);
  EXPECT_EQ(result, 0u);

  RECT after{};
  GetWindowRect(window, &after);
  EXPECT_TRUE(EqualRect(&before, &after));
  EXPECT_EQ(runner.Close(), 0u);
}

// WM_NCCREATE from another process arrives with a CREATESTRUCT of the
// sender's choosing: the window keeps its object, its title and its end.
TEST(WindowMessages, CreationMessagesFromOutsideChangeNothing) {
  RunnerProcess runner({});
  HWND window = runner.WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(runner.WaitForTraceLine("frame"));
  const LONG_PTR object = GetWindowLongPtrW(window, GWLP_USERDATA);
  ASSERT_NE(object, 0);

  struct CreationCase {
    const char* name;
    bool posted;
    void* create_params;
  };
  const CreationCase cases[] = {
      {"sent_with_an_address_nothing_lives_at", false, reinterpret_cast<void*>(static_cast<uintptr_t>(0x7FF0DEAD0000))},
      {"sent_with_no_object", false, nullptr},
      // The system refuses to post a message that carries a pointer; should it
      // ever pass, the runner must not read it either.
      {"posted", true, reinterpret_cast<void*>(static_cast<uintptr_t>(0x7FF0DEAD0000))},
  };
  for (const CreationCase& c : cases) {
    SCOPED_TRACE(c.name);
    wchar_t name[] = L"Taken over";
    CREATESTRUCTW create{};
    create.lpCreateParams = c.create_params;
    create.lpszName = name;
    create.lpszClass = kWindowClass;
    create.style = WS_OVERLAPPEDWINDOW;
    create.cx = 300;
    create.cy = 200;
    if (c.posted) {
      PostMessageW(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create));
    } else {
      DWORD_PTR ignored = 0;
      SendMessageTimeoutW(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create), SMTO_ABORTIFHUNG,
                          static_cast<UINT>(kPatience.count()), &ignored);
    }

    DWORD_PTR answered = 0;
    ASSERT_NE(SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, static_cast<UINT>(kPatience.count()),
                                  &answered),
              0)
        << "the runner no longer answers";
    EXPECT_EQ(GetWindowLongPtrW(window, GWLP_USERDATA), object);
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    EXPECT_STREQ(title, kWindowTitle);
  }
  // Still the object's window: closing it ends the program.
  EXPECT_EQ(runner.Close(), 0u);
}

TEST(WindowMessages, ResumeLaysTheContentOutAgain) {
  RunnerProcess runner({});
  HWND window = runner.WaitForWindow();
  ASSERT_TRUE(runner.WaitForTraceLine("frame"));
  HWND view = ViewOf(window);
  MoveWindow(view, 0, 0, 50, 40, FALSE);

  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), TRUE);
  RECT shrunk{};
  GetClientRect(view, &shrunk);
  EXPECT_EQ(shrunk.right, 50) << "a suspend event lays nothing out";

  EXPECT_EQ(SendMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), TRUE);
  RECT client{};
  GetClientRect(window, &client);
  EXPECT_TRUE(Eventually([&] {
    RECT laid_out{};
    GetClientRect(view, &laid_out);
    return laid_out.right == client.right && laid_out.bottom == client.bottom;
  }));
  EXPECT_EQ(runner.Close(), 0u);
}

constexpr wchar_t kPersonalize[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

struct ThemeCase {
  const char* name;
  DWORD type;
  std::vector<BYTE> data;
  const char* expected_value;  // the BOOL given to the attribute, null: not set
};

class TitleBarTheme : public testing::TestWithParam<ThemeCase> {
 protected:
  void TearDown() override { DeleteUserValue(kPersonalize, L"AppsUseLightTheme"); }
};

// Wine draws no title bar from this attribute; the traced call shows what
// Windows would be asked to do.
TEST_P(TitleBarTheme, FollowsTheSystemSetting) {
  const ThemeCase& c = GetParam();
  DeleteUserValue(kPersonalize, L"AppsUseLightTheme");
  if (!c.data.empty()) SetUserValue(kPersonalize, L"AppsUseLightTheme", c.type, c.data.data(), c.data.size());

  RunnerProcess runner({});
  ASSERT_NE(runner.WaitForWindow(), nullptr);
  ASSERT_TRUE(runner.WaitForTraceLine("frame"));
  const std::string expected_call =
      c.expected_value ? std::string("dwm_set_attribute attribute=20 size=4 value=") + c.expected_value : "";
  auto calls = [&] { return LinesStartingWith(runner.Trace(), "dwm_set_attribute"); };
  if (c.expected_value) {
    EXPECT_EQ(calls(), std::vector<std::string>{expected_call});
  } else {
    EXPECT_TRUE(calls().empty());
  }

  EXPECT_EQ(runner.Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TitleBarTheme,
                         testing::Values(ThemeCase{"light", REG_DWORD, {1, 0, 0, 0}, "0"},
                                         ThemeCase{"dark", REG_DWORD, {0, 0, 0, 0}, "1"},
                                         ThemeCase{"absent", REG_DWORD, {}, nullptr},
                                         ThemeCase{"not_a_dword", REG_SZ, {'0', 0, 0, 0}, nullptr}),
                         [](const testing::TestParamInfo<ThemeCase>& info) { return std::string(info.param.name); });

TEST(WindowMessages, ThemeSwitchWhileOpenIsApplied) {
  DeleteUserValue(kPersonalize, L"AppsUseLightTheme");
  const DWORD light = 1;
  SetUserValue(kPersonalize, L"AppsUseLightTheme", REG_DWORD, &light, sizeof light);
  RunnerProcess runner({});
  HWND window = runner.WaitForWindow();
  ASSERT_TRUE(runner.WaitForTraceLine("frame"));
  const DWORD dark = 0;
  SetUserValue(kPersonalize, L"AppsUseLightTheme", REG_DWORD, &dark, sizeof dark);
  SendMessageW(window, WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  EXPECT_EQ(LinesStartingWith(runner.Trace(), "dwm_set_attribute"),
            (std::vector<std::string>{"dwm_set_attribute attribute=20 size=4 value=0",
                                      "dwm_set_attribute attribute=20 size=4 value=1"}));
  EXPECT_EQ(runner.Close(), 0u);
  DeleteUserValue(kPersonalize, L"AppsUseLightTheme");
}

}  // namespace
