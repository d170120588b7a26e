#include "service/service.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "common/environment.hpp"
#include "common/process_end.hpp"
#include "common/text.hpp"
#include "core/launch.hpp"
#include "core/ownership.hpp"
#include "core/service_log.hpp"
#include "core/supervisor.hpp"
#include "ipc/admission.hpp"
#include "ipc/pipe_server.hpp"
#include "protocol/auth.hpp"
#include "service/configuration.hpp"
#include "service/error_log.hpp"
#include "service/identity.hpp"
#include "service/pinned_core.hpp"
#include "service/runtime.hpp"

namespace helper {
namespace {

constexpr char kWinapiFailure[] = "IO error in winapi call";
constexpr char kNulInName[] = "service name contains a nul byte";
// "helper.stop_service" answers before the process ends.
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

// Starts a detached thread that waits `delay`, stops the core and ends the
// process with exit code 0. False when the thread could not be started.
bool start_stop_core_and_exit(const std::shared_ptr<CoreSupervisor>& supervisor, std::chrono::milliseconds delay) {
  try {
    std::thread([supervisor, delay] {
      if (delay.count() != 0) std::this_thread::sleep_for(delay);
      supervisor->stop_and_exit_process(0);
    }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto& supervisor = *static_cast<std::shared_ptr<CoreSupervisor>*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // The handler runs on the dispatcher's thread and must return at once.
      return start_stop_core_and_exit(supervisor, std::chrono::milliseconds(0)) ? NO_ERROR : ERROR_NOT_ENOUGH_MEMORY;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// What the service owns for the whole run, built once in service_main.
struct ServiceState {
  Identity identity;
  std::shared_ptr<ServiceLog> log;
  AuthKeySlot key;
  std::shared_ptr<CoreSupervisor> supervisor;
};

DispatchServices service_operations(ServiceState& state, ServiceRuntime& runtime) {
  DispatchServices services;
  services.verify_auth = [&key = state.key](const HelperRequest& request) {
    return verify_auth(request, key, unix_seconds_now());
  };
  services.start_core = [supervisor = state.supervisor](const StartParams& params, const ClientIdentity& client) {
    return supervisor->start(params, client);
  };
  services.stop_core = [supervisor = state.supervisor](const ClientIdentity& client) { return supervisor->stop(client); };
  services.set_process_priority = [supervisor = state.supervisor, log = state.log](const PriorityParams& params,
                                                                                   const ClientIdentity& client) {
    if (auto allowed = supervisor->authorize(CoreAction::reprioritise, client); !allowed) return allowed;
    return set_process_priority(params, *log);
  };
  services.expected_core_digest = [supervisor = state.supervisor] { return supervisor->pinned_digest(); };
  services.owner_session_alive = owner_session_alive;
  services.may_stop_service = [supervisor = state.supervisor](const ClientIdentity& client) {
    return supervisor->authorize(CoreAction::stop_service, client);
  };
  services.stop_service = [supervisor = state.supervisor, log = state.log] {
    if (!start_stop_core_and_exit(supervisor, kStopServiceDelay)) log->append("Failed to start the service stop thread");
  };
  services.blocking = &runtime.blocking();
  services.stopping = &runtime.stopping();
  services.log = state.log.get();
  return services;
}

// Every failure ends in the error log; only a pipe server failure is
// reported to the service control manager as well.
asio::awaitable<void> run_service(ServiceState& state, ServiceRuntime& runtime) {
  const std::string& name = state.identity.service_name;
  if (name.find('\0') != std::string::npos) {
    write_error_log(kNulInName);
    co_return;
  }
  const std::wstring wide_name = utf8_to_wide(name);
  const SERVICE_STATUS_HANDLE status =
      RegisterServiceCtrlHandlerExW(wide_name.c_str(), control_handler, &state.supervisor);
  if (status == nullptr) {
    write_error_log(kWinapiFailure);
    co_return;
  }
  if (!report_status(status, {SERVICE_START_PENDING, 0, NO_ERROR, 0, 5000}) ||
      !report_status(status, {SERVICE_RUNNING, SERVICE_ACCEPT_STOP, NO_ERROR, 0, 0})) {
    write_error_log(kWinapiFailure);
    co_return;
  }

  // The core would inherit a secret left in the environment; better not to
  // run at all.
  if (auto loaded = load_auth_key(state.key, *state.log); !loaded) {
    write_error_log(loaded.error());
    end_this_process(1);
  }
  // Admission is off in development mode; that must never be silent.
  if (state.identity.dev_mode) {
    state.log->append("Development mode: every local client is admitted");
  } else if (auto own_location = check_own_location(); !own_location) {
    // Admission trusts CorviaTasvel.exe from this folder; anyone who can
    // write here can put any program under that name.
    state.log->append("Warning: client admission protects nothing here. " + own_location.error());
  }
  const std::optional<std::wstring> own_path = own_executable_path();
  Admission admission(state.identity.dev_mode, own_path ? wide_to_utf8_lossy(*own_path) : std::string());
  const Failure failure = co_await run_pipe_server(runtime.connections(), configured_pipe_name(),
                                                   std::move(admission), service_operations(state, runtime));

  // The log line goes first: once the stopped report is in, the dispatcher
  // returns in main and the process may end under this thread.
  write_error_log(failure.message);
  report_status(status, {SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1, 0});
}

}  // namespace

void WINAPI service_main(DWORD argument_count, LPWSTR* arguments) {
  // The service control manager's arguments carry nothing the helper uses.
  std::vector<std::wstring> unused_arguments(arguments, arguments + argument_count);

  ServiceState state;
  state.identity = current_identity();
  state.log = std::make_shared<ServiceLog>();
  state.supervisor = std::make_shared<CoreSupervisor>(
      CoreSettings{std::string(pinned_core_digest()), state.identity.dev_mode}, state.log);

  std::optional<ServiceRuntime> runtime;
  try {
    runtime.emplace(configured_worker_threads(), BLOCKING_POOL_THREADS);
  } catch (const std::exception&) {
    return;
  }
  // This thread drives the service run and the accept loop; connections run
  // on the runtime's workers.
  asio::io_context driver(1);
  asio::co_spawn(driver, run_service(state, *runtime), asio::detached);
  driver.run();
}

}  // namespace helper
