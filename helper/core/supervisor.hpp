#pragma once
// The one recorded proxy core: started, stopped and, in development mode,
// watched. The service builds one supervisor and hands it to the operations;
// nothing else holds a core.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/blocking_threads.hpp"
#include "common/process_end.hpp"
#include "common/result.hpp"
#include "core/client_identity.hpp"
#include "core/core_process.hpp"
#include "core/ownership.hpp"
#include "core/service_log.hpp"
#include "protocol/records.hpp"

namespace helper {

struct CoreSettings {
  // SHA-256 of the only core executable this helper starts: 64 lower-case
  // hex digits.
  std::string pinned_digest;
  // Its size in bytes; 0 where only the digest is known (then any size up
  // to UNPINNED_CORE_SIZE_BOUND reaches the digest check).
  std::uint64_t pinned_size = 0;
  // Development mode: no protected-location check, and the watcher ends the
  // process once the core has ended for good.
  bool dev_mode = false;
};

// How long a stop begun on a connection's thread waits there for the
// terminated core to end: far above the usual (well under a millisecond),
// and short enough that the thread's other connections barely notice.
inline constexpr std::chrono::milliseconds STOP_AT_ONCE_WAIT{20};

// The core slot's lock. Unlike a std::mutex it may be released by another
// thread than the one that took it: a stop begun on a connection's thread
// hands the held slot to a blocking thread when the core is slow to end.
class SlotLock {
 public:
  void lock();
  bool try_lock();
  bool try_lock_for(std::chrono::milliseconds patience);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

// Made with std::make_shared: the watcher and the standard-error reader are
// threads of their own that keep what they use alive.
//
// The slot mutex serialises starts, stops and each pass of the watcher; a
// file lock on the core executable is always taken before it.
//
// The core belongs to the client that started it: another user may not
// stop or replace it while it runs (may_act_on_core decides), and its
// output is logged under its owner.
class CoreSupervisor : public std::enable_shared_from_this<CoreSupervisor> {
 public:
  // Ends the process with the exit code and does not return. The service
  // passes one that reports the stop to the service control manager first;
  // a stand-in for the helper one that prints its log.
  using ProcessEnd = std::function<void(unsigned exit_code)>;

  CoreSupervisor(CoreSettings settings, std::shared_ptr<ServiceLog> log, ProcessEnd end_process = end_this_process);
  CoreSupervisor(const CoreSupervisor&) = delete;
  CoreSupervisor& operator=(const CoreSupervisor&) = delete;

  // "core.start" for `client`: checks the request, verifies the executable,
  // stops the running core and starts the new one, owned by `client`. Every
  // failure is logged as well.
  [[nodiscard]] Result<void> start(const StartParams& params, const ClientIdentity& client);
  // "core.stop" for `client`: ends the recorded core, if any, and waits for
  // its end.
  [[nodiscard]] Result<void> stop(const ClientIdentity& client);
  // "core.stop" begun on a thread that must not block: finished there when
  // the slot is free, the client may stop the core without its owner's
  // session being asked, and the core ends within `at_once`; otherwise the
  // rest is left for a blocking thread (holding the slot, when the core was
  // already terminated). A zero `at_once` leaves every wait to that thread.
  [[nodiscard]] BegunWork begin_stop(ClientRef client,
                                     std::chrono::milliseconds at_once = STOP_AT_ONCE_WAIT);

  // Whether `client` may do `action` to the running core; succeeds when no
  // core runs. For the operations that act on the core from outside.
  [[nodiscard]] Result<void> authorize(CoreAction action, const ClientIdentity& client);
  // "process.set_priority" for `client`: only the recorded core and the
  // processes in its job, never another process that merely has the name.
  // Holds the slot, so the job stays the recorded core's while it is walked.
  [[nodiscard]] Result<void> set_core_priority(const PriorityParams& params, const ClientIdentity& client);

  // Ends the recorded core and then this process with `exit_code`, still
  // holding the slot, so that no start can record a core in between. Waits
  // for the slot and for the core's end only so long: the process ends in any
  // case, and the kill-on-close job takes a core that is left.
  [[noreturn]] void stop_and_exit_process(unsigned exit_code);

  const std::string& pinned_digest() const { return settings_.pinned_digest; }
  ServiceLog& log() const { return *log_; }
  // True while a watcher thread exists.
  bool watcher_running() const { return watcher_running_.load(); }

 private:
  // Takes the recorded core out of the slot and terminates it; the caller
  // holds the slot and releases the record once the core has ended.
  std::optional<CoreProcess> terminate_recorded_core();
  // Terminates and releases the recorded core; the caller holds the slot.
  void end_recorded_core(unsigned long wait_ms);
  // With the slot locked: waits, bounded, until the standard error of the
  // core that ended last has been copied into the log.
  void await_ended_core_stderr();
  // With the slot locked: starts the watcher unless one is already running.
  void start_watcher();
  // The watcher's body. Ends the helper process once the core has exited and
  // no new core was recorded for 5 seconds.
  void watch_core_exit();
  // With the slot locked: the ownership rule for the recorded core, if it
  // still runs.
  Result<void> check_owner(CoreAction action, const ClientIdentity& client);
  // check_owner's answer when it needs no question to the owner's session
  // (which may take long); nothing when it does.
  std::optional<Result<void>> check_owner_without_session(CoreAction action, const ClientIdentity& client);
  Result<void> refuse(Failure failure);
  [[noreturn]] void end_process(unsigned exit_code) const;

  const CoreSettings settings_;
  const std::shared_ptr<ServiceLog> log_;
  const ProcessEnd end_process_;
  // Timed, so that the end of the service never waits without bound.
  SlotLock slot_;
  std::optional<CoreProcess> core_;
  // Who started the recorded core; set and cleared with it.
  LogOwner owner_;
  // Ready once the recorded core's standard error has been copied to its
  // end; moved to the second when the core ends. A stop answers when the
  // core has ended, without waiting for the copy; the next start waits.
  std::future<void> stderr_copied_;
  std::future<void> ended_core_stderr_;
  std::atomic<bool> watcher_running_{false};
  MitigationNotice mitigation_notice_;
};

// The priority class of every process in `job` whose executable has the
// allowed name, each change and failure logged. No job: none is found.
[[nodiscard]] Result<void> set_process_priority(const PriorityParams& params, HANDLE job, ServiceLog& log);

}  // namespace helper
