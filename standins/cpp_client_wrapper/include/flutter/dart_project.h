/*
 * Gathers what is needed to start an engine: three paths, the Dart entry point with its arguments,
 * and rendering, threading and accessibility choices. FlutterEngine's constructor reads it all
 * once and keeps no link to the project, so a setter called afterwards has no effect on that
 * engine. The paths are fixed at construction, while everything else has a default and a setter.
 */
#ifndef FLUTTER_SHELL_PLATFORM_WINDOWS_CLIENT_WRAPPER_INCLUDE_FLUTTER_DART_PROJECT_H_
#define FLUTTER_SHELL_PLATFORM_WINDOWS_CLIENT_WRAPPER_INCLUDE_FLUTTER_DART_PROJECT_H_

#include <string>
#include <vector>

namespace flutter {

// FlutterEngine casts the value straight to the C enum, so the enumerators' order is their
// meaning: 0, 1 and 2 here. Reordering them or inserting one in the middle would silently select
// another preference.
enum class GpuPreference {
  NoPreference,
  LowPowerPreference,
  HighPerformancePreference,
};

// Passed on by number like GpuPreference, so the order must stay.
enum class UIThreadPolicy {
  Default,
  RunOnPlatformThread,
  RunOnSeparateThread,
};

// Also cast by number to its C counterpart.
enum class AccessibilityMode {
  Default,
  IAccessible,
  IAccessibleEx,
};

// Default is a third state, apart from Enabled and Disabled, and is what a project passes on when
// no choice was made.
enum class ImpellerSwitch {
  Default,
  Enabled,
  Disabled,
};

// The compiled application an engine runs and how to start it.
class DartProject {
 public:
  // The three paths may be relative to the executable's folder.
  explicit DartProject(const std::wstring& assets_path, const std::wstring& icu_data_path,
                       const std::wstring& aot_library_path)
      : assets_path_(assets_path), icu_data_path_(icu_data_path), aot_library_path_(aot_library_path) {}

  // The standard layout of a folder: flutter_assets, icudtl.dat and app.so.
  explicit DartProject(const std::wstring& path)
      : DartProject(path + L"\\flutter_assets", path + L"\\icudtl.dat", path + L"\\app.so") {}

  ~DartProject() = default;

  // Empty: "main".
  void set_dart_entrypoint(const std::string& entrypoint) { dart_entrypoint_ = entrypoint; }
  const std::string& dart_entrypoint() const { return dart_entrypoint_; }

  // Taken by value and moved, so a caller passing a temporary or a moved vector avoids a copy. The
  // call replaces the whole list and does not append.
  void set_dart_entrypoint_arguments(std::vector<std::string> arguments) {
    dart_entrypoint_arguments_ = std::move(arguments);
  }
  // Returns a reference, because FlutterEngine takes pointers into these strings; a
  // set_dart_entrypoint_arguments call makes such pointers invalid.
  const std::vector<std::string>& dart_entrypoint_arguments() const { return dart_entrypoint_arguments_; }

  void set_gpu_preference(GpuPreference gpu_preference) { gpu_preference_ = gpu_preference; }
  GpuPreference gpu_preference() const { return gpu_preference_; }

  void set_ui_thread_policy(UIThreadPolicy policy) { ui_thread_policy_ = policy; }
  UIThreadPolicy ui_thread_policy() const { return ui_thread_policy_; }

  void set_accessibility_mode(AccessibilityMode mode) { accessibility_mode_ = mode; }
  AccessibilityMode accessibility_mode() const { return accessibility_mode_; }

  void set_impeller_switch(ImpellerSwitch impeller_switch) { impeller_switch_ = impeller_switch; }
  ImpellerSwitch impeller_switch() const { return impeller_switch_; }

  void set_enable_flutter_gpu(bool enable) { enable_flutter_gpu_ = enable; }
  bool enable_flutter_gpu() const { return enable_flutter_gpu_; }

 private:
  // The path getters below are private, so these friends are the only outside code that can read
  // the paths back.
  friend class FlutterEngine;
  friend class FlutterViewController;
  friend class DartProjectTest;

  const std::wstring& assets_path() const { return assets_path_; }
  const std::wstring& icu_data_path() const { return icu_data_path_; }
  const std::wstring& aot_library_path() const { return aot_library_path_; }

  std::wstring assets_path_;
  std::wstring icu_data_path_;
  std::wstring aot_library_path_;
  std::string dart_entrypoint_;
  std::vector<std::string> dart_entrypoint_arguments_;
  GpuPreference gpu_preference_ = GpuPreference::NoPreference;
  UIThreadPolicy ui_thread_policy_ = UIThreadPolicy::Default;
  AccessibilityMode accessibility_mode_ = AccessibilityMode::Default;
  ImpellerSwitch impeller_switch_ = ImpellerSwitch::Default;
  bool enable_flutter_gpu_ = false;
};

}  // namespace flutter

#endif  // FLUTTER_SHELL_PLATFORM_WINDOWS_CLIENT_WRAPPER_INCLUDE_FLUTTER_DART_PROJECT_H_
