#pragma once
// The job a core runs in: closing its last handle ends the core and every
// process the core started.
#include <windows.h>

#include "common/result.hpp"
#include "win32/owners.hpp"

namespace helper {

// A job that ends every process in it when its last handle closes; the
// failure is the OS error form.
[[nodiscard]] Result<win32::UniqueHandle> create_kill_on_close_job();

// Succeeds once `process` is in `job`: asked rather than assumed, since a
// platform may accept a creation attribute and still create the process
// outside the job; assigned where it is not in it yet.
[[nodiscard]] Result<void> keep_in_job(HANDLE job, HANDLE process);

}  // namespace helper
