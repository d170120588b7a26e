// The compiled application the runner starts, as the engine's wrapper takes it.
#pragma once

#include <string>
#include <vector>

#include "flutter/dart_project.h"

// The application's files in data\ beside the executable (flutter_assets,
// icudtl.dat, app.so), with this launch's arguments for Dart's main, and the
// engine settings the application is built for.
flutter::DartProject ApplicationProject(std::vector<std::string> entrypoint_arguments);
