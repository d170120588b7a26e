#include "service/service_status.hpp"

#include <string>

#include "common/process_end.hpp"
#include "service/error_log.hpp"

namespace helper {

Result<ServiceStatus> ServiceStatus::register_handler(const std::wstring& name, LPHANDLER_FUNCTION_EX handler,
                                                      void* context) {
  const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name.c_str(), handler, context);
  if (handle == nullptr) return Failure::last_os_error();
  return ServiceStatus(handle);
}

bool ServiceStatus::report(DWORD state, DWORD controls_accepted, DWORD win32_exit_code, DWORD specific_exit_code,
                           DWORD wait_hint_ms) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = controls_accepted;
  status.dwWin32ExitCode = win32_exit_code;
  status.dwServiceSpecificExitCode = specific_exit_code;
  status.dwCheckPoint = 0;
  status.dwWaitHint = wait_hint_ms;
  return SetServiceStatus(handle_, &status) != FALSE;
}

bool ServiceStatus::start_pending() { return report(SERVICE_START_PENDING, 0, NO_ERROR, 0, 5000); }

bool ServiceStatus::running() { return report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, NO_ERROR, 0, 0); }

void ServiceStatus::stop(StopCode code, std::string_view cause) {
  write_error_log(cause);
  report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(code), 0);
  // Ended here rather than by returning: the runtime's threads and the
  // connections still run, and nothing needs them to finish.
  end_this_process(1);
}

void ServiceStatus::end(unsigned exit_code) {
  if (exit_code == 0) {
    report(SERVICE_STOPPED, 0, NO_ERROR, 0, 0);
  } else {
    report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(StopCode::CoreWatch), 0);
  }
  end_this_process(exit_code);
}

}  // namespace helper
