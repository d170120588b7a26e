#pragma once
// The helper's one service host: it owns the status handle, makes every
// report to the service control manager, and is the only way the service
// ends, orderly or not: the cause in the error log, the stopped report with
// the end's code, then the end of the process.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace helper {

class CoreSupervisor;

// How the service ended, as the stopped report gives it: Requested as a
// clean stop (NO_ERROR), every other code as the service-specific exit code
// (the Win32 exit code is then ERROR_SERVICE_SPECIFIC_ERROR), one per cause;
// README lists them.
enum class StopCode : DWORD {
  Requested = 0,      // the stop control, helper.stop_service, or in development mode the core's end
  Pipe = 1,           // the security descriptor or a pipe instance could not be created
  ServiceName = 2,    // the service name holds a NUL character
  KeyNotRemoved = 3,  // HELPER_AUTH_KEY could not be removed from the environment
  Runtime = 4,        // the asynchronous runtime could not start
  Report = 5,         // the running report was refused
  CoreWatch = 6,      // the development-mode watcher could not watch the core
};

class ServiceHost {
 public:
  // Registers the control handler for the service `name`. Without it nothing
  // can be reported: end() then leaves the error log line alone.
  explicit ServiceHost(const std::wstring& name);
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  bool registered() const { return handle_ != nullptr; }
  [[nodiscard]] bool report_start_pending();
  // Accepts the stop control from now on.
  [[nodiscard]] bool report_running();

  // The core that a stop ends before the process; set before running is
  // reported. Its own end (the development-mode watcher) comes here too.
  void supervise(std::shared_ptr<CoreSupervisor> supervisor);

  // A stop asked for: after `delay`, on a thread of its own, ends the core
  // and then the service as Requested. Returns at once; false when the
  // thread could not be started.
  [[nodiscard]] bool request_stop(std::chrono::milliseconds delay);

  // Ends the service: `cause` in the error log (a failure must name one; a
  // Requested end has none), the stopped report with `code`, then the end
  // of the process with exit code 0 for Requested and 1 otherwise. The log
  // goes first: once the stopped report is in, the dispatcher returns in
  // main and the process may end under this thread. The first end wins; a
  // later one waits for the process to end.
  [[noreturn]] void end(StopCode code, std::string_view cause = {});

 private:
  static DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);
  bool report(DWORD state, DWORD controls_accepted, DWORD win32_exit_code, DWORD specific_exit_code,
              DWORD wait_hint_ms);
  std::shared_ptr<CoreSupervisor> supervisor() const;

  SERVICE_STATUS_HANDLE handle_ = nullptr;  // not closed: the manager owns it
  mutable std::mutex mutex_;
  std::shared_ptr<CoreSupervisor> supervisor_;
  std::atomic<bool> ending_{false};
};

}  // namespace helper
