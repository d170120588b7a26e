#include "engine_project.h"

EngineProject EngineProject::ForApplicationFolder(const std::wstring& folder) {
  EngineProject project;
  project.assets_path = folder + L"\\flutter_assets";
  project.icu_data_path = folder + L"\\icudtl.dat";
  project.aot_library_path = folder + L"\\app.so";
  return project;
}

EngineStartupProperties::EngineStartupProperties(const EngineProject& project) {
  arguments_.reserve(project.entrypoint_arguments.size());
  for (const std::string& argument : project.entrypoint_arguments) arguments_.push_back(argument.c_str());
  properties_.assets_path = project.assets_path.c_str();
  properties_.icu_data_path = project.icu_data_path.c_str();
  properties_.aot_library_path = project.aot_library_path.c_str();
  properties_.dart_entrypoint = project.entrypoint.c_str();
  properties_.dart_entrypoint_argc = static_cast<int>(arguments_.size());
  properties_.dart_entrypoint_argv = arguments_.empty() ? nullptr : arguments_.data();
  for (int i = 0; i < 4; ++i) properties_.engine_settings[i] = project.engine_settings.values[i];
  properties_.engine_flag = project.engine_settings.flag;
}
