// Compile-time checks that the engine folder the runner is built against has
// the interface the runner is written for: the engine version 3.47.1 with
// its C++ client wrapper. Nothing here runs; a mismatch stops the build here,
// with a message naming it, instead of as a crash or a silent misreading at
// run time (a field that moved, a setting that means something else).
#include <flutter_windows.h>
#include <windows.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "flutter/binary_messenger.h"
#include "flutter/dart_project.h"
#include "flutter/encodable_value.h"
#include "flutter/flutter_engine.h"
#include "flutter/flutter_view.h"
#include "flutter/flutter_view_controller.h"
#include "flutter/method_channel.h"
#include "flutter/method_codec.h"
#include "flutter/plugin_registry.h"
#include "flutter/standard_method_codec.h"

namespace {

// ---- The wrapper classes the runner uses -------------------------------------

static_assert(std::is_constructible_v<flutter::FlutterViewController, int, int, const flutter::DartProject&>,
              "FlutterViewController(int width, int height, const DartProject&)");
static_assert(!std::is_copy_constructible_v<flutter::FlutterViewController>);
static_assert(std::is_same_v<decltype(std::declval<const flutter::FlutterViewController&>().engine()),
                             flutter::FlutterEngine*>);
static_assert(std::is_same_v<decltype(std::declval<const flutter::FlutterViewController&>().view()),
                             flutter::FlutterView*>);
static_assert(std::is_same_v<decltype(std::declval<flutter::FlutterViewController&>().HandleTopLevelWindowProc(
                                 HWND{}, UINT{}, WPARAM{}, LPARAM{})),
                             std::optional<LRESULT>>);
static_assert(std::is_same_v<decltype(std::declval<flutter::FlutterView&>().GetNativeWindow()), HWND>);

static_assert(std::is_constructible_v<flutter::FlutterEngine, const flutter::DartProject&>);
static_assert(std::is_base_of_v<flutter::PluginRegistry, flutter::FlutterEngine>,
              "RegisterPlugins takes the engine as a PluginRegistry");
static_assert(std::is_same_v<decltype(std::declval<flutter::FlutterEngine&>().messenger()),
                             flutter::BinaryMessenger*>);
static_assert(std::is_abstract_v<flutter::BinaryMessenger>);

static_assert(std::is_constructible_v<flutter::DartProject, const std::wstring&>,
              "DartProject(folder) with flutter_assets, icudtl.dat and app.so inside");
static_assert(std::is_copy_constructible_v<flutter::DartProject>, "the window keeps a copy of its project");
static_assert(std::is_same_v<decltype(&flutter::DartProject::set_impeller_switch),
                             void (flutter::DartProject::*)(flutter::ImpellerSwitch)>);
static_assert(std::is_same_v<decltype(&flutter::DartProject::set_dart_entrypoint_arguments),
                             void (flutter::DartProject::*)(std::vector<std::string>)>);

static_assert(std::is_same_v<decltype(&flutter::StandardMethodCodec::GetInstance),
                             const flutter::StandardMethodCodec& (*)(const flutter::StandardCodecSerializer*)>);
static_assert(std::is_base_of_v<flutter::MethodCodec<flutter::EncodableValue>, flutter::StandardMethodCodec>);
static_assert(std::is_constructible_v<flutter::MethodChannel<flutter::EncodableValue>, flutter::BinaryMessenger*,
                                      const std::string&, const flutter::MethodCodec<flutter::EncodableValue>*>);

// The alternatives in their order: code switches on index().
static_assert(std::is_base_of_v<
                  std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>,
                               std::vector<int32_t>, std::vector<int64_t>, std::vector<double>,
                               flutter::EncodableList, flutter::EncodableMap, flutter::CustomEncodableValue,
                               std::vector<float>>,
                  flutter::EncodableValue>,
              "EncodableValue's alternatives");

// ---- The C interface the runner calls directly -------------------------------

static_assert(std::is_same_v<decltype(&FlutterDesktopGetDpiForMonitor), UINT (*)(HMONITOR)>);
static_assert(std::is_same_v<decltype(&FlutterDesktopResyncOutputStreams), void (*)()>);

// ---- The engine properties of the pinned version -----------------------------
// The wrapper fills them from the DartProject; the runner's settings reach the
// engine only if the wrapper's enums and the C fields agree.

static_assert(static_cast<int>(flutter::ImpellerSwitch::Disabled) == DisabledImpeller && DisabledImpeller == 2,
              "the fourth 32-bit setting is impeller_switch, and 2 turns Impeller off");
static_assert(static_cast<int>(flutter::GpuPreference::HighPerformancePreference) == HighPerformancePreference);
static_assert(static_cast<int>(flutter::UIThreadPolicy::RunOnSeparateThread) == RunOnSeparateThread);
static_assert(static_cast<int>(flutter::AccessibilityMode::IAccessibleEx) == IAccessibleExMode);

using Properties = FlutterDesktopEngineProperties;
static_assert(std::is_same_v<decltype(Properties::assets_path), const wchar_t*>);
static_assert(std::is_same_v<decltype(Properties::icu_data_path), const wchar_t*>);
static_assert(std::is_same_v<decltype(Properties::aot_library_path), const wchar_t*>);
static_assert(std::is_same_v<decltype(Properties::dart_entrypoint), const char*>);
static_assert(std::is_same_v<decltype(Properties::dart_entrypoint_argc), int>);
static_assert(std::is_same_v<decltype(Properties::dart_entrypoint_argv), const char**>);
static_assert(std::is_same_v<decltype(Properties::gpu_preference), FlutterDesktopGpuPreference>);
static_assert(std::is_same_v<decltype(Properties::ui_thread_policy), FlutterDesktopUIThreadPolicy>);
static_assert(std::is_same_v<decltype(Properties::accessibility_mode), FlutterDesktopAccessibilityMode>);
static_assert(std::is_same_v<decltype(Properties::impeller_switch), FlutterDesktopImpellerSwitch>);
static_assert(std::is_same_v<decltype(Properties::enable_flutter_gpu), bool>);
static_assert(sizeof(FlutterDesktopImpellerSwitch) == 4, "the engine's enums are int-sized");

#if defined(_WIN64)
struct FieldOffset {
  size_t actual;
  size_t pinned;
};
// 64-bit Windows, 3.47.1. Later engines append program_cache_path (size 80).
constexpr FieldOffset kPinnedLayout[] = {
    {offsetof(Properties, assets_path), 0},
    {offsetof(Properties, icu_data_path), 8},
    {offsetof(Properties, aot_library_path), 16},
    {offsetof(Properties, dart_entrypoint), 24},
    {offsetof(Properties, dart_entrypoint_argc), 32},
    {offsetof(Properties, dart_entrypoint_argv), 40},
    {offsetof(Properties, gpu_preference), 48},
    {offsetof(Properties, ui_thread_policy), 52},
    {offsetof(Properties, accessibility_mode), 56},
    {offsetof(Properties, impeller_switch), 60},
    {offsetof(Properties, enable_flutter_gpu), 64},
    {sizeof(Properties), 72},
};
constexpr bool MatchesPinnedLayout() {
  for (const FieldOffset& field : kPinnedLayout)
    if (field.actual != field.pinned) return false;
  return true;
}
static_assert(MatchesPinnedLayout(), "FlutterDesktopEngineProperties is not the layout of engine 3.47.1");
#endif

}  // namespace
