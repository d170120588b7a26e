// A plug-in missing from the runner's folder is looked for nowhere else: a
// library of its name in the current folder or on PATH is never loaded, and
// the runner ends at that plug-in's registration with the delay-load
// exception for a module not found.
#include <gtest/gtest.h>
#include <windows.h>

#include "harness.h"

using namespace harness;

namespace {

constexpr DWORD kDelayLoadModuleNotFound = 0xC06D007E;
// Registered after UrlLauncherWindows and before FramoraPluginCApi.
constexpr wchar_t kMissingPlugin[] = L"kestro_plugin.dll";

std::wstring PlantedLibrary() {
  std::wstring path = Widen(CORVIA_PLANTED_LIBRARY);
  if (!path.empty() && path[0] == L'/') {  // a Unix path from the build: Wine maps / to Z:
    for (wchar_t& c : path)
      if (c == L'/') c = L'\\';
    path = L"Z:" + path;
  }
  return path;
}

std::wstring CurrentPath() {
  wchar_t buffer[32768];
  const DWORD length = GetEnvironmentVariableW(L"PATH", buffer, 32768);
  return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

enum class Planted { kOnPath, kInCurrentFolder };

struct PlugInSearchCase {
  const char* name;
  Planted where;
};

class PlugInSearch : public testing::TestWithParam<PlugInSearchCase> {};

TEST_P(PlugInSearch, AMissingPlugInIsNotTakenFromOutsideTheRunnersFolder) {
  const PlugInSearchCase& c = GetParam();
  const std::wstring base = FreshWorkFolder(L"plugin-search");
  const std::wstring app = base + L"\\app";
  const std::wstring planted = base + L"\\planted";
  ASSERT_TRUE(CreateDirectoryW(app.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(planted.c_str(), nullptr));
  ASSERT_TRUE(CopyRunnerInto(app));
  ASSERT_TRUE(DeleteFileW((app + L"\\" + kMissingPlugin).c_str()));
  const std::wstring planted_library = planted + L"\\" + kMissingPlugin;
  ASSERT_TRUE(CopyFileW(PlantedLibrary().c_str(), planted_library.c_str(), FALSE));

  RunnerProcess::Options options{.executable = app + L"\\CorviaTasvel.exe"};
  // No crash folder: the exception ends the runner without a dump to wait for.
  options.environment[L"LOCALAPPDATA"] = std::nullopt;
  if (c.where == Planted::kOnPath) options.environment[L"PATH"] = planted + L";" + CurrentPath();
  if (c.where == Planted::kInCurrentFolder) options.working_folder = planted;
  RunnerProcess runner(std::move(options));
  ASSERT_TRUE(runner.started()) << runner.start_error();

  EXPECT_EQ(runner.WaitForExit(), kDelayLoadModuleNotFound);
  EXPECT_EQ(GetFileAttributesW((planted_library + L".loaded").c_str()), INVALID_FILE_ATTRIBUTES)
      << "the planted library was loaded";
  const std::vector<std::string> trace = runner.Trace();
  EXPECT_EQ(LinesStartingWith(trace, "plugin_register UrlLauncherWindows").size(), 1u);
  EXPECT_TRUE(LinesStartingWith(trace, "plugin_register KestroPluginCApi").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PlugInSearch,
                         testing::Values(PlugInSearchCase{"planted_on_path", Planted::kOnPath},
                                         PlugInSearchCase{"planted_in_current_folder", Planted::kInCurrentFolder}),
                         [](const testing::TestParamInfo<PlugInSearchCase>& info) { return std::string(info.param.name); });

}  // namespace
