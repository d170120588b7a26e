#pragma once
// The core's standard error, copied into the log.
#include <windows.h>

#include <memory>

#include "core/service_log.hpp"
#include "win32/owners.hpp"

namespace helper {

// Thread body: copies the core's standard error into the log line by line
// until the pipe ends, then closes the read end.
void pump_core_stderr(win32::UniqueHandle read_end, std::shared_ptr<ServiceLog> log, LogOwner owner = nullptr);

}  // namespace helper
