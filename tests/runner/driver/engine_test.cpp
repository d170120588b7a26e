// What the runner hands the engine and the plug-ins, and how start-up ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "hex_text.h"

using namespace harness;

namespace {

struct ArgumentsCase {
  const char* name;
  std::vector<std::wstring> arguments;
  std::string expected_argc;
  std::string expected_argv;  // hex of each UTF-8 argument, comma-separated
};

std::string HexList(const std::vector<std::string>& arguments) {
  std::string list;
  for (size_t i = 0; i < arguments.size(); ++i) list += (i ? "," : "") + runner_test::LowerHex(arguments[i]);
  return list;
}

class EngineArguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(EngineArguments, ReachTheEngineAsUtf8) {
  RunnerProcess runner({.arguments = GetParam().arguments});
  ASSERT_TRUE(runner.WaitForTraceLine("frame"));
  const auto created = LinesStartingWith(runner.Trace(), "engine_create ");
  ASSERT_EQ(created.size(), 1u);
  const std::string& line = created[0];
  EXPECT_EQ(Field(line, "assets"), runner_test::LowerHex("data\\flutter_assets"));
  EXPECT_EQ(Field(line, "icu"), runner_test::LowerHex("data\\icudtl.dat"));
  EXPECT_EQ(Field(line, "aot"), runner_test::LowerHex("data\\app.so"));
  EXPECT_EQ(Field(line, "entrypoint"), "");  // empty text: the engine's default
  // Impeller off (DisabledImpeller), everything else the engine's default.
  EXPECT_EQ(Field(line, "gpu_preference"), "0");
  EXPECT_EQ(Field(line, "ui_thread_policy"), "0");
  EXPECT_EQ(Field(line, "accessibility_mode"), "0");
  EXPECT_EQ(Field(line, "impeller_switch"), "2");
  EXPECT_EQ(Field(line, "enable_flutter_gpu"), "0");
  // The entry point made the UI thread a single-threaded apartment.
  EXPECT_EQ(Field(line, "com_apartment"), "sta");
  EXPECT_EQ(Field(line, "argc"), GetParam().expected_argc);
  EXPECT_EQ(Field(line, "argv"), GetParam().expected_argv);
  EXPECT_EQ(runner.Close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineArguments,
    testing::Values(
        ArgumentsCase{"none", {}, "0", "null"},
        ArgumentsCase{"text", {L"--restart", L"two words", L"", L"quote\"d", L"back\\slash\\"},
                      "5", HexList({"--restart", "two words", "", "quote\"d", "back\\slash\\"})},
        ArgumentsCase{"non_ascii", {L"--restart", L"caf\u00e9", L"\u6587\u5b57", L"\U0001F600"},
                      "4", HexList({"--restart", "caf\xc3\xa9", "\xe6\x96\x87\xe5\xad\x97", "\xf0\x9f\x98\x80"})},
        // An unpaired surrogate is not UTF-16: that argument arrives empty,
        // the others and the count are unchanged.
        ArgumentsCase{"unpaired_surrogate", {L"--restart", L"ab\xD800" L"cd", L"after"},
                      "3", HexList({"--restart", "", "after"})}),
    [](const testing::TestParamInfo<ArgumentsCase>& info) { return std::string(info.param.name); });

const char* const kPlugins[] = {
    "AppLinksPluginCApi", "ConnectivityPlusWindowsPlugin", "DynamicColorPluginCApi",
    "FileSelectorWindows", "FlutterSecureStorageWindowsPlugin", "HotkeyManagerWindowsPluginCApi",
    "NetvaPluginCApi", "RestartAppPluginCApi", "ScreenRetrieverWindowsPluginCApi",
    "TrayManagerPlugin", "UrlLauncherWindows", "KestroPluginCApi",
    "FramoraPluginCApi", "WindowManagerPlugin",
};

TEST(EngineCalls, FollowTheStartUpOrderWithEveryPlugInInItsPlace) {
  RunnerProcess runner({});
  // The last line expected below: the trace is complete once it is there.
  ASSERT_TRUE(runner.WaitForTraceLine("next_frame_callback"));

  std::vector<std::string> expected = {"set_app_user_model_id Corvia.CorviaTasvel", "engine_create", "engine_get_messenger", "view_controller_create"};
  for (const char* plugin : kPlugins) {
    expected.push_back(std::string("registrar ") + plugin);
    expected.push_back(std::string("plugin_register ") + plugin + " registrar=" + plugin);
  }
  expected.insert(expected.end(), {"set_next_frame_callback", "force_redraw", "frame", "next_frame_callback"});

  std::vector<std::string> actual;
  for (const std::string& line : runner.Trace()) {
    if (line.rfind("view_controller_create", 0) == 0 || line.rfind("engine_create", 0) == 0) {
      actual.push_back(line.substr(0, line.find(' ')));
    } else if (line.rfind("dpi_for_monitor", 0) != 0 && line.rfind("dwm_set_attribute", 0) != 0) {
      actual.push_back(line);
    }
  }
  EXPECT_EQ(actual, expected);
  // Nobody shows the window but the application.
  EXPECT_EQ(CountLines(runner.Trace(), "show_window"), 0u);
  EXPECT_EQ(runner.Close(), 0u);
  EXPECT_EQ(LinesStartingWith(runner.Trace(), "view_controller_destroy").size(), 1u);
}

TEST(StartUp, FailsWithExitCodeOneWhenTheViewCannotBeCreated) {
  const std::wstring folder = FreshWorkFolder(L"failed-view");
  const std::wstring errors = folder + L"\\stderr.txt";
  RunnerProcess runner({.environment = {{L"CORVIA_STANDIN_FAIL_VIEW", L"1"}}, .stderr_file = errors});
  EXPECT_EQ(runner.WaitForExit(), 1u);
  EXPECT_NE(ReadFile(errors).find("Failed to create view controller."), std::string::npos) << ReadFile(errors);
  const std::vector<std::string> trace = runner.Trace();
  EXPECT_TRUE(LinesStartingWith(trace, "registrar ").empty());
  EXPECT_TRUE(LinesStartingWith(trace, "plugin_register ").empty());
  EXPECT_TRUE(LinesStartingWith(trace, "messenger_send ").empty());
  EXPECT_TRUE(RunnerWindows().empty());
}

// SetPropW can fail (the atom table is full); the view must then keep its own
// procedure, since the replacement finds the window object through the
// property and would otherwise swallow every message of the view.
TEST(StartUp, LeavesTheViewAloneWhenItCannotMarkIt) {
  RunnerProcess runner({.environment = {{L"CORVIA_STANDIN_REFUSE_SET_PROP", L"1"}}});
  HWND window = runner.WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(runner.WaitForTraceLine("frame")) << "the view no longer handles its own messages";
  EXPECT_EQ(CountLines(runner.Trace(), "set_prop_refused CorviaTasvelFlutterWindow"), 1u);
  HWND view = ViewOf(window);
  ASSERT_NE(view, nullptr);
  SendMessageW(view, WM_PASTE, 0, 0);
  EXPECT_EQ(CountLines(runner.Trace(), "view_proc_paste"), 1u);
  EXPECT_TRUE(LinesStartingWith(runner.Trace(), "messenger_send channel=clipboard_ext").empty());
  EXPECT_EQ(runner.Close(), 0u);
  EXPECT_EQ(CountLines(runner.Trace(), "view_ncdestroy proc_restored=1 property=0"), 1u);
}

enum class Ending { kUserClosesTheWindow, kEngineEndsTheLoop };

struct ShutDownCase {
  const char* name;
  Ending ending;
};

class ShutDown : public testing::TestWithParam<ShutDownCase> {};

// However the message loop ends, the view and the engine go while COM is
// still initialised, and no message reaches the controller while it is being
// destroyed. When the engine ends the loop (the application asked to exit),
// the window is still open at that point.
TEST_P(ShutDown, ReleasesTheEngineBeforeComAndNeverMidDestruction) {
  EnvironmentChanges environment;
  if (GetParam().ending == Ending::kEngineEndsTheLoop) environment[L"CORVIA_STANDIN_EXIT_AT_FRAME"] = L"1";
  RunnerProcess runner({.environment = environment});
  ASSERT_TRUE(runner.WaitForTraceLine("frame"));
  const std::optional<DWORD> exit_code =
      GetParam().ending == Ending::kEngineEndsTheLoop ? runner.WaitForExit() : runner.Close();
  EXPECT_EQ(exit_code, 0u);

  const std::vector<std::string> trace = runner.Trace();
  EXPECT_EQ(CountLines(trace, "application_exit"), GetParam().ending == Ending::kEngineEndsTheLoop ? 1u : 0u);
  const auto line_number = [&](const std::string& prefix) {
    return std::find_if(trace.begin(), trace.end(),
                        [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }) -
           trace.begin();
  };
  ASSERT_EQ(LinesStartingWith(trace, "view_controller_destroy").size(), 1u);
  ASSERT_EQ(CountLines(trace, "co_uninitialize"), 1u);
  EXPECT_LT(line_number("view_controller_destroy"), line_number("co_uninitialize")) << "the engine went after COM";
  EXPECT_EQ(LinesStartingWith(trace, "top_level_proc_while_destroying"), std::vector<std::string>{});
  EXPECT_EQ(CountLines(trace, "view_ncdestroy proc_restored=1 property=0"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShutDown,
                         testing::Values(ShutDownCase{"closed_by_the_user", Ending::kUserClosesTheWindow},
                                         ShutDownCase{"ended_by_the_engine", Ending::kEngineEndsTheLoop}),
                         [](const testing::TestParamInfo<ShutDownCase>& info) { return std::string(info.param.name); });

}  // namespace
