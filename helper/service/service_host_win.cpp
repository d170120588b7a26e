#include "service/service_host.hpp"

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "common/process_end.hpp"
#include "core/supervisor.hpp"
#include "service/error_log.hpp"

namespace helper {

ServiceHost::ServiceHost(const std::wstring& name)
    : handle_(RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, this)) {}

DWORD WINAPI ServiceHost::control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto& host = *static_cast<ServiceHost*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // The handler runs on the dispatcher's thread and must return at once.
      return host.request_stop(std::chrono::milliseconds(0)) ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

bool ServiceHost::report(DWORD state, DWORD controls_accepted, DWORD win32_exit_code, DWORD specific_exit_code,
                         DWORD wait_hint_ms) {
  if (handle_ == nullptr) return false;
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

bool ServiceHost::report_start_pending() { return report(SERVICE_START_PENDING, 0, NO_ERROR, 0, 5000); }

bool ServiceHost::report_running() { return report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, NO_ERROR, 0, 0); }

void ServiceHost::supervise(std::shared_ptr<CoreSupervisor> supervisor) {
  const std::lock_guard lock(mutex_);
  supervisor_ = std::move(supervisor);
}

std::shared_ptr<CoreSupervisor> ServiceHost::supervisor() const {
  const std::lock_guard lock(mutex_);
  return supervisor_;
}

bool ServiceHost::request_stop(std::chrono::milliseconds delay) {
  try {
    std::thread([this, supervisor = supervisor(), delay] {
      if (delay.count() != 0) std::this_thread::sleep_for(delay);
      // The supervisor ends the service through end() once the core is gone.
      if (supervisor) supervisor->stop_and_exit_process(0);
      else end(StopCode::Requested);
    }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void ServiceHost::end(StopCode code, std::string_view cause) {
  // Two ends can meet (a stop control during a failing run): the first one
  // reports, and the other must not report over it.
  if (ending_.exchange(true)) {
    for (;;) Sleep(INFINITE);
  }
  if (!cause.empty()) write_error_log(cause);
  if (code == StopCode::Requested) {
    report(SERVICE_STOPPED, 0, NO_ERROR, 0, 0);
  } else {
    report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(code), 0);
  }
  // Ended here rather than by returning: the runtime's threads and the
  // connections still run, and nothing needs them to finish. Without the
  // stopped report the manager would take every stop for a crash and run
  // the service's failure actions, restarting it.
  end_this_process(code == StopCode::Requested ? 0 : 1);
}

}  // namespace helper
