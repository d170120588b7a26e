// The engine's start-up properties as the runner keeps them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flutter_windows.h"

struct EngineProject {
  std::wstring assets_path;
  std::wstring icu_data_path;
  std::wstring aot_library_path;
  std::string entrypoint;  // empty: the engine's default
  std::vector<std::string> entrypoint_arguments;
  struct Settings {
    int32_t values[4] = {0, 0, 0, 0};
    bool flag = false;
  } engine_settings;

  // The compiled application in `folder`, relative to the executable's folder.
  static EngineProject ForApplicationFolder(const std::wstring& folder);
};

// The C properties of a project, pointing into it: the project must outlive
// this object and stay unchanged while it is used.
class EngineStartupProperties {
 public:
  explicit EngineStartupProperties(const EngineProject& project);
  EngineStartupProperties(const EngineStartupProperties&) = delete;
  EngineStartupProperties& operator=(const EngineStartupProperties&) = delete;

  const FlutterDesktopEngineProperties& get() const { return properties_; }

 private:
  std::vector<const char*> arguments_;
  FlutterDesktopEngineProperties properties_{};
};
