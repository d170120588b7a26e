#pragma once
// The creation of a core process from a verified executable.
#include <windows.h>

#include <string_view>

#include "common/result.hpp"
#include "core/creation_attributes.hpp"
#include "core/service_log.hpp"
#include "core/verified_core.hpp"
#include "win32/owners.hpp"

namespace helper {

// Everything the helper holds of one started core. Dropping the record closes
// the process, the thread, the stderr read end if still here, and last the
// job, whose kill-on-close limit ends whatever is left in it.
struct CoreProcess {
  // Declared in reverse order of closing: members are destroyed bottom-up.
  win32::UniqueHandle job;
  win32::UniqueHandle stderr_read;
  win32::UniqueHandle thread;
  win32::UniqueHandle process;
};

inline constexpr char CORE_CREATION_FAILED[] = "Failed to create the core process";

// Creates the core process from a verified executable: `"image path" arg` on
// the command line, the environment with SAFE_PATHS = `safe_paths`, standard
// input and output inherited, standard error a new pipe whose read end the
// record keeps; it inherits those three handles and no other, or is not
// created (HANDLE_LIST_REFUSED). The process is created inside a new
// kill-on-close job where the platform allows, else assigned to it at once;
// a core left without a job is logged. It is created trusting no junction an
// ordinary user made, refusing images from remote places and preferring
// System32's; where the platform refuses the first two, it is created
// without them and `notice` logs it. The failure says what failed, with the
// OS error form (CORE_CREATION_FAILED for the creation itself).
[[nodiscard]] Result<CoreProcess> create_core_process(const VerifiedCore& core, std::wstring_view arg,
                                                      std::wstring_view safe_paths, ServiceLog& log,
                                                      MitigationNotice& notice);

}  // namespace helper
