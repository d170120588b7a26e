#include "ops/core_slot.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "common/os_error.hpp"
#include "log/service_log.hpp"
#include "ops/core_text.hpp"
#include "ops/operations.hpp"
#include "service/identity.hpp"

namespace helper {

CoreSlot& core_slot() {
  static CoreSlot slot;
  return slot;
}

std::atomic<bool>& watcher_running() {
  static std::atomic<bool> running{false};
  return running;
}

namespace {

// How long the end of the process waits for the slot and for the core: a
// stop control must end the service even when a start hangs in the system.
constexpr std::chrono::seconds kExitPatience{10};

// Terminates and releases the recorded core; the caller holds the slot.
void end_recorded_core(CoreSlot& slot, DWORD wait_ms) {
  std::optional<CoreProcess> core = std::exchange(slot.core, std::nullopt);
  if (!core) return;
  // Fails with access denied when the core has already ended: same path.
  TerminateProcess(core->process.get(), 1);
  WaitForSingleObject(core->process.get(), wait_ms);
  DWORD exit_code = 0;
  GetExitCodeProcess(core->process.get(), &exit_code);
  core.reset();
}

}  // namespace

std::string stop_core() {
  auto& slot = core_slot();
  // Held until the old core has ended, so that no start, stop or watcher pass
  // sees a half-ended core.
  std::lock_guard lock(slot.mutex);
  end_recorded_core(slot, INFINITE);
  return {};
}

void stop_core_and_exit_process(unsigned exit_code) {
  auto& slot = core_slot();
  // Never released: the process ends with the slot held.
  if (slot.mutex.try_lock_for(kExitPatience))
    end_recorded_core(slot, static_cast<DWORD>(std::chrono::milliseconds(kExitPatience).count()));
  ExitProcess(exit_code);
}

void start_core_watcher() {
  if (!is_dev_mode()) return;
  if (watcher_running().exchange(true)) return;
  try {
    std::thread(watch_core_exit).detach();
  } catch (const std::system_error& error) {
    // The core is recorded and runs; it is only not watched.
    watcher_running() = false;
    log_message(std::string("Failed to start core watcher: ") + error.what());
  }
}

void watch_core_exit() {
  auto& slot = core_slot();
  for (;;) {
    Sleep(500);
    std::unique_lock lock(slot.mutex);
    if (!slot.core) {
      watcher_running() = false;
      return;
    }
    const DWORD probe = WaitForSingleObject(slot.core->process.get(), 0);
    if (probe == WAIT_TIMEOUT) continue;
    DWORD exit_code = 0;
    if (probe != WAIT_OBJECT_0 || !GetExitCodeProcess(slot.core->process.get(), &exit_code)) {
      const DWORD error = GetLastError();
      log_message("Failed to monitor core process: " + os_error_text(error));
      slot.core.reset();
      ExitProcess(1);  // with the slot held: no start slips in before the end
    }
    log_message("Core process exited: " + exit_status_text(exit_code));
    slot.core.reset();
    lock.unlock();

    Sleep(5000);
    lock.lock();
    if (slot.core) continue;  // a start within the grace: watch the new core
    log_message("Dev helper service exiting after core exit");
    ExitProcess(0);  // with the slot held, as above
  }
}

}  // namespace helper
