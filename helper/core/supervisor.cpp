#include "core/supervisor.hpp"

#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "common/os_error.hpp"
#include "core/core_stderr.hpp"
#include "core/exit_status.hpp"
#include "core/start_request.hpp"
#include "core/verified_core.hpp"

namespace helper {
namespace {

// How long the end of the process waits for the slot and for the core: a
// stop control must end the service even when a start hangs in the system.
constexpr std::chrono::seconds kExitPatience{10};
// How long a start waits for the ended core's standard error to be copied.
// Closing the core's job ends every process that could hold the pipe, so
// the reader normally ends at once; this only bounds a handle that left it.
constexpr std::chrono::seconds kStderrDrainPatience{2};

// A stop whose core did not end at once: the held slot and the terminated
// core's record, for the thread that waits for the end. Dropped unrun, it
// releases the record (its job ends what is left) before the slot.
struct HandedStop {
  std::unique_lock<SlotLock> slot;
  std::optional<CoreProcess> core;
};

}  // namespace

void SlotLock::lock() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return !held_; });
  held_ = true;
}

bool SlotLock::try_lock() {
  const std::lock_guard lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool SlotLock::try_lock_for(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  if (!released_.wait_for(lock, patience, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void SlotLock::unlock() {
  {
    const std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_one();
}

CoreSupervisor::CoreSupervisor(CoreSettings settings, std::shared_ptr<ServiceLog> log, ProcessEnd end_process)
    : settings_(std::move(settings)), log_(std::move(log)), end_process_(std::move(end_process)) {}

void CoreSupervisor::end_process(unsigned exit_code) const {
  end_process_(exit_code);
  end_this_process(exit_code);  // should the given end have returned
}

Result<void> CoreSupervisor::refuse(Failure failure) {
  // Every start failure reaches both the client and the log.
  log_->append(failure.message);
  return failure;
}

std::optional<Result<void>> CoreSupervisor::check_owner_without_session(CoreAction action,
                                                                        const ClientIdentity& client) {
  // A core that has ended by itself holds nothing anyone needs.
  if (!core_ || !owner_ || WaitForSingleObject(core_->process.get(), 0) != WAIT_TIMEOUT) return success();
  // The session is asked about only when the requester alone is not enough.
  if (may_act_on_core(*owner_, true, client.principal, action)) return success();
  return std::nullopt;
}

Result<void> CoreSupervisor::check_owner(CoreAction action, const ClientIdentity& client) {
  if (std::optional<Result<void>> decided = check_owner_without_session(action, client)) return std::move(*decided);
  return may_act_on_core(*owner_, owner_session_alive(*owner_), client.principal, action);
}

Result<void> CoreSupervisor::authorize(CoreAction action, const ClientIdentity& client) {
  std::lock_guard lock(slot_);
  return check_owner(action, client);
}

std::optional<CoreProcess> CoreSupervisor::terminate_recorded_core() {
  std::optional<CoreProcess> core = std::exchange(core_, std::nullopt);
  owner_.reset();
  if (!core) return core;
  // Fails with access denied when the core has already ended: same path.
  TerminateProcess(core->process.get(), 1);
  ended_core_stderr_ = std::exchange(stderr_copied_, {});
  return core;
}

void CoreSupervisor::end_recorded_core(unsigned long wait_ms) {
  if (std::optional<CoreProcess> core = terminate_recorded_core())
    WaitForSingleObject(core->process.get(), wait_ms);
}

void CoreSupervisor::await_ended_core_stderr() {
  if (ended_core_stderr_.valid()) ended_core_stderr_.wait_for(kStderrDrainPatience);
  ended_core_stderr_ = {};
}

Result<void> CoreSupervisor::stop(const ClientIdentity& client) {
  // Held until the old core has ended, so that no start, stop or watcher pass
  // sees a half-ended core.
  std::lock_guard lock(slot_);
  if (auto allowed = check_owner(CoreAction::stop, client); !allowed) return allowed;
  end_recorded_core(INFINITE);
  return success();
}

BegunWork CoreSupervisor::begin_stop(ClientRef client, std::chrono::milliseconds at_once) {
  std::unique_lock slot(slot_, std::try_to_lock);
  // A start or stop holds the slot, or only the owner's session can tell
  // whether this client may stop the core: both may take long.
  const bool ask_session = slot.owns_lock() && !check_owner_without_session(CoreAction::stop, *client);
  if (!slot.owns_lock() || ask_session) {
    if (slot.owns_lock()) slot.unlock();
    return {std::nullopt, [self = shared_from_this(), client = std::move(client)] { return self->stop(*client); }};
  }
  std::optional<CoreProcess> core = terminate_recorded_core();
  if (!core || (at_once.count() > 0 &&
                WaitForSingleObject(core->process.get(), static_cast<DWORD>(at_once.count())) != WAIT_TIMEOUT))
    return {success(), {}};  // the record goes before the slot, as in every stop
  auto handed = std::make_shared<HandedStop>(HandedStop{std::move(slot), std::move(core)});
  return {std::nullopt, [handed] {
            WaitForSingleObject(handed->core->process.get(), INFINITE);
            handed->core.reset();
            handed->slot.unlock();
            return success();
          }};
}

Result<void> CoreSupervisor::set_core_priority(const PriorityParams& params, const ClientIdentity& client) {
  // Owner and job are judged under one hold of the slot: no other user's
  // core can take the slot between the check and the change.
  std::lock_guard lock(slot_);
  if (auto allowed = check_owner(CoreAction::reprioritise, client); !allowed) return allowed;
  return set_process_priority(params, core_ ? core_->job.get() : nullptr, *log_);
}

void CoreSupervisor::stop_and_exit_process(unsigned exit_code) {
  // Never released: the process ends with the slot held.
  if (slot_.try_lock_for(std::chrono::duration_cast<std::chrono::milliseconds>(kExitPatience)))
    end_recorded_core(static_cast<DWORD>(std::chrono::milliseconds(kExitPatience).count()));
  end_process(exit_code);
}

Result<void> CoreSupervisor::start(const StartParams& params, const ClientIdentity& client) {
  // Its folders stay held, so that no junction takes their place, until this
  // start has returned: the core is started on their final paths.
  auto checked = check_start_request(params, client.token.get());
  if (!checked) return refuse(std::move(checked).failure());
  const CheckedStart& request = checked.value();

  auto verified = open_verified_core(request.core_path, PinnedCore{settings_.pinned_digest, settings_.pinned_size},
                                     !settings_.dev_mode, client.token.get());
  if (!verified) return refuse(std::move(verified).failure());

  // Only a verified executable replaces the running core, and the old core's
  // end and the new one's record happen under one hold of the slot: a stop,
  // another start or the watcher never sees the slot empty half-way through
  // a start (the watcher would take that for the core's end and end the
  // helper while the start goes on).
  std::unique_lock slot_lock(slot_);
  if (auto allowed = check_owner(CoreAction::replace, client); !allowed) {
    { auto release = std::move(verified).value(); }
    slot_lock.unlock();
    return refuse(std::move(allowed).failure());
  }
  end_recorded_core(INFINITE);
  // Every line the old core wrote is in the log before the new one exists.
  await_ended_core_stderr();
  auto created = create_core_process(*verified, request.arg, request.home.final_path, *log_, mitigation_notice_);
  if (!created) {
    { auto release = std::move(verified).value(); }  // unlock and close the file before the slot
    slot_lock.unlock();
    return refuse(std::move(created).failure());
  }

  core_ = std::move(created).value();
  owner_ = std::make_shared<const ClientPrincipal>(client.principal);

  try {
    std::promise<void> copied;
    stderr_copied_ = copied.get_future();
    std::thread([read_end = std::move(core_->stderr_read), log = log_, owner = owner_,
                 copied = std::move(copied)]() mutable {
      pump_core_stderr(std::move(read_end), std::move(log), std::move(owner));
      copied.set_value();
    }).detach();
  } catch (const std::system_error& error) {
    // The read end was dropped with the thread's arguments, so the core's
    // writes to standard error fail rather than block; the core runs on.
    log_->append(std::string("Failed to start core stderr reader: ") + error.what());
  }
  start_watcher();

  { auto release = std::move(verified).value(); }
  slot_lock.unlock();
  return success();
}

void CoreSupervisor::start_watcher() {
  if (!settings_.dev_mode) return;
  if (watcher_running_.exchange(true)) return;
  try {
    std::thread([self = shared_from_this()] { self->watch_core_exit(); }).detach();
  } catch (const std::system_error& error) {
    // The core is recorded and runs; it is only not watched.
    watcher_running_ = false;
    log_->append(std::string("Failed to start core watcher: ") + error.what());
  }
}

void CoreSupervisor::watch_core_exit() {
  for (;;) {
    Sleep(500);
    std::unique_lock lock(slot_);
    if (!core_) {
      watcher_running_ = false;
      return;
    }
    const DWORD probe = WaitForSingleObject(core_->process.get(), 0);
    if (probe == WAIT_TIMEOUT) continue;
    DWORD exit_code = 0;
    if (probe != WAIT_OBJECT_0 || !GetExitCodeProcess(core_->process.get(), &exit_code)) {
      const DWORD error = GetLastError();
      log_->append("Failed to monitor core process: " + os_error_text(error));
      core_.reset();
      owner_.reset();
      end_process(1);  // with the slot held: no start slips in before the end
    }
    log_->append("Core process exited: " + exit_status_text(exit_code), std::exchange(owner_, nullptr));
    core_.reset();
    ended_core_stderr_ = std::exchange(stderr_copied_, {});
    lock.unlock();

    Sleep(5000);
    lock.lock();
    if (core_) continue;  // a start within the grace: watch the new core
    log_->append("Dev helper service exiting after core exit");
    end_process(0);  // with the slot held, as above
  }
}

}  // namespace helper
