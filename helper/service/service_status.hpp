#pragma once
// The service's reports to the service control manager, and how a service
// that cannot run ends: its cause in the error log, a stopped report with a
// code of its own, then the end of the process.
#include <windows.h>

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace helper {

// The service-specific exit code of a stopped report (the Win32 exit code is
// then ERROR_SERVICE_SPECIFIC_ERROR), one per cause; README lists them.
enum class StopCode : DWORD {
  Pipe = 1,           // the security descriptor or a pipe instance could not be created
  ServiceName = 2,    // the service name holds a NUL character
  KeyNotRemoved = 3,  // HELPER_AUTH_KEY could not be removed from the environment
  Runtime = 4,        // the asynchronous runtime could not start
  Report = 5,         // the running report was refused
  CoreWatch = 6,      // the development-mode watcher could not watch the core
};

class ServiceStatus {
 public:
  // Registers `handler` for the service `name`, with `context`.
  [[nodiscard]] static Result<ServiceStatus> register_handler(const std::wstring& name, LPHANDLER_FUNCTION_EX handler,
                                                              void* context);

  [[nodiscard]] bool start_pending();
  // Accepts the stop control from now on.
  [[nodiscard]] bool running();

  // Writes `cause` to the error log, reports stopped with `code` and ends the
  // process. The log goes first: once the stopped report is in, the
  // dispatcher returns in main and the process may end under this thread.
  [[noreturn]] void stop(StopCode code, std::string_view cause);

  // The end of a running service: a stop asked for (exit code 0) is reported
  // as a clean stop, anything else as stopped with StopCode::CoreWatch, then
  // the process ends. Without the report the manager would take every stop
  // for a crash and run the service's failure actions, restarting it.
  [[noreturn]] void end(unsigned exit_code);

 private:
  explicit ServiceStatus(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}
  bool report(DWORD state, DWORD controls_accepted, DWORD win32_exit_code, DWORD specific_exit_code,
              DWORD wait_hint_ms);

  SERVICE_STATUS_HANDLE handle_;  // not closed: the manager owns it
};

}  // namespace helper
