#include "engine_project.h"

flutter::DartProject ApplicationProject(std::vector<std::string> entrypoint_arguments) {
  flutter::DartProject project(L"data");
  project.set_dart_entrypoint_arguments(std::move(entrypoint_arguments));
  // The application draws with the Skia back end: Impeller stays off.
  project.set_impeller_switch(flutter::ImpellerSwitch::Disabled);
  return project;
}
