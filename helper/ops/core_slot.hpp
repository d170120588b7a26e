#pragma once
// The one recorded proxy core and what watches and ends it.
#include <atomic>
#include <mutex>
#include <optional>

#include "ops/unique_handle.hpp"

namespace helper {

// Everything the helper holds of one started core. Dropping the record closes
// the process, the thread, the stderr read end if still here, and last the
// job, whose kill-on-close limit ends whatever is left in it.
struct CoreProcess {
  // Declared in reverse order of closing: members are destroyed bottom-up.
  UniqueHandle job;
  UniqueHandle stderr_read;
  UniqueHandle thread;
  UniqueHandle process;
};

// Process-wide, created on first use. The mutex serialises starts, stops and
// each pass of the watcher; a file lock on the core executable is always
// taken before it.
struct CoreSlot {
  // Timed, so that the end of the service never waits without bound.
  std::timed_mutex mutex;
  std::optional<CoreProcess> core;
};

CoreSlot& core_slot();

// True while a watch_core_exit thread exists.
std::atomic<bool>& watcher_running();

// Called by start_core with the slot locked: starts the development-mode
// watcher unless one is already running.
void start_core_watcher();

// Ends the recorded core and then this process with `exit_code`, still
// holding the slot, so that no start can record a core in between. Waits for
// the slot and for the core's end only so long: the process ends in any case,
// and the kill-on-close job takes a core that is left.
[[noreturn]] void stop_core_and_exit_process(unsigned exit_code);

// Body of the watcher thread. Ends the helper process once the core has
// exited and no new core was recorded for 5 seconds.
void watch_core_exit();

}  // namespace helper
