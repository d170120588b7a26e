#include "service/windows/service.hpp"

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "common/text.hpp"
#include "ipc/pipe_server.hpp"
#include "log/error_log.hpp"
#include "log/service_log.hpp"
#include "ops/core_slot.hpp"
#include "ops/launch.hpp"
#include "ops/operations.hpp"
#include "rpc/auth.hpp"
#include "service/hub/hub.hpp"
#include "service/identity.hpp"
#include "service/runtime_rules.hpp"
#include "service/windows/runtime.hpp"

namespace helper {
namespace {

constexpr char kWinapiFailure[] = "IO error in winapi call";
constexpr char kNulInName[] = "service name contains a nul byte";
constexpr auto kStopServiceDelay = std::chrono::milliseconds(100);

struct StatusReport {
  DWORD state;
  DWORD controls_accepted;
  DWORD win32_exit_code;
  DWORD service_specific_exit_code;
  DWORD wait_hint_ms;
};

bool report_status(SERVICE_STATUS_HANDLE handle, const StatusReport& report) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = report.state;
  status.dwControlsAccepted = report.controls_accepted;
  status.dwWin32ExitCode = report.win32_exit_code;
  status.dwServiceSpecificExitCode = report.service_specific_exit_code;
  status.dwCheckPoint = 0;
  status.dwWaitHint = report.wait_hint_ms;
  return SetServiceStatus(handle, &status) != FALSE;
}

DispatchServices service_operations(ServiceRuntime& runtime) {
  DispatchServices services;
  services.verify_auth = [](const HelperRequest& request) { return verify_auth(request); };
  services.start_core = [](const StartParams& params) { return start_core(params); };
  services.stop_core = [] { return stop_core(); };
  services.set_process_priority = [](const PriorityParams& params) { return set_process_priority(params); };
  services.expected_core_digest = [] { return std::string(expected_core_digest()); };
  services.stop_service = [] {
    if (!start_stop_core_and_exit(kStopServiceDelay)) log_message("Failed to start the service stop thread");
  };
  services.blocking = runtime.blocking().get_executor();
  services.log = &ServiceLog::instance();
  return services;
}

// Every failure ends in the error log; only a pipe server failure is
// reported to the service control manager as well.
asio::awaitable<void> run_service(ServiceRuntime& runtime) {
  const std::string name = service_name();
  if (name.find('\0') != std::string::npos) {
    write_error_log(kNulInName);
    co_return;
  }
  const std::wstring wide_name = utf8_to_wide(name);
  const SERVICE_STATUS_HANDLE status = RegisterServiceCtrlHandlerExW(wide_name.c_str(), control_handler, nullptr);
  if (status == nullptr) {
    write_error_log(kWinapiFailure);
    co_return;
  }
  if (!report_status(status, {SERVICE_START_PENDING, 0, NO_ERROR, 0, 5000}) ||
      !report_status(status, {SERVICE_RUNNING, SERVICE_ACCEPT_STOP, NO_ERROR, 0, 0})) {
    write_error_log(kWinapiFailure);
    co_return;
  }

  init_auth_key();
  // Admission is off in development mode; that must never be silent.
  if (is_dev_mode()) {
    log_message("Development mode: every local client is admitted");
  } else if (auto exposed = check_own_location()) {
    // Admission trusts CorviaTasvel.exe from this folder; anyone who can
    // write here can put any program under that name.
    log_message("Warning: client admission protects nothing here. " + *exposed);
  }
  const Failure failure = co_await run_pipe_server(runtime.connections(), service_operations(runtime));

  // The log line goes first: once the stopped report is in, the dispatcher
  // returns in main and the process may end under this thread.
  write_error_log(failure.message);
  report_status(status, {SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1, 0});
}

}  // namespace

void WINAPI service_main(DWORD argument_count, LPWSTR* arguments) {
  // The service control manager's arguments carry nothing the helper uses.
  std::vector<std::wstring> unused_arguments(arguments, arguments + argument_count);

  std::optional<ServiceRuntime> runtime;
  try {
    runtime.emplace(configured_worker_threads(), BLOCKING_POOL_THREADS);
  } catch (const std::exception&) {
    return;
  }
  // This thread drives the service run and the accept loop; connections run
  // on the runtime's workers.
  asio::io_context driver(1);
  asio::co_spawn(driver, run_service(*runtime), asio::detached);
  driver.run();
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // The handler runs on the dispatcher's thread and must return at once.
      return start_stop_core_and_exit(std::chrono::milliseconds(0)) ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

bool start_stop_core_and_exit(std::chrono::milliseconds delay) {
  try {
    std::thread([delay] {
      if (delay.count() != 0) std::this_thread::sleep_for(delay);
      stop_core_and_exit_process(0);
    }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace helper
