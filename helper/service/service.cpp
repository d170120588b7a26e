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
#include "service/service_status.hpp"

namespace helper {
namespace {

constexpr char kWinapiFailure[] = "IO error in winapi call";
constexpr char kNulInName[] = "service name contains a nul byte";
// "helper.stop_service" answers before the process ends.
constexpr auto kStopServiceDelay = std::chrono::milliseconds(100);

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
  services.set_process_priority = [supervisor = state.supervisor](const PriorityParams& params,
                                                                  const ClientIdentity& client) {
    return supervisor->set_core_priority(params, client);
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

// Runs from the start-pending report on. Running is reported only once the
// key has been read and the first pipe instance listens, so that a client never
// finds a running service without its pipe; every failure stops the service
// with its own code and its cause in the error log.
asio::awaitable<void> run_service(ServiceState& state, ServiceRuntime& runtime, ServiceStatus& status) {
  // The core would inherit a secret left in the environment; better not to
  // run at all.
  // A missing or unusable key is logged and leaves the slot empty: the
  // service runs and refuses every request until it is installed with one.
  if (auto loaded = load_auth_key(state.key, *state.log); !loaded) status.stop(StopCode::KeyNotRemoved, loaded.error());
  // Admission is off in development mode; that must never be silent.
  if (state.identity.dev_mode) {
    state.log->append("Development mode: every local client is admitted");
  } else if (auto own_location = check_own_location(); !own_location) {
    // Admission trusts CorviaTasvel.exe from this folder; anyone who can
    // write here can put any program under that name.
    state.log->append("Warning: client admission protects nothing here. " + own_location.error());
  }
  auto server = PipeServer::open(runtime.connections(), configured_pipe_name());
  if (!server) status.stop(StopCode::Pipe, server.error());
  if (!status.running()) status.stop(StopCode::Report, kWinapiFailure);

  const std::optional<std::wstring> own_path = own_executable_path();
  Admission admission(state.identity.dev_mode, own_path ? wide_to_utf8_lossy(*own_path) : std::string());
  DispatchServices services = service_operations(state, runtime);
  const Failure failure = co_await server->serve(std::move(admission), std::move(services));
  status.stop(StopCode::Pipe, failure.message);
}

}  // namespace

void WINAPI service_main(DWORD argument_count, LPWSTR* arguments) {
  // The manager's first argument is the name it started the service under;
  // the rest carry nothing the helper uses.
  const std::vector<std::wstring> manager_arguments(arguments, arguments + argument_count);

  ServiceState state;
  state.identity = current_identity();
  state.log = std::make_shared<ServiceLog>();

  // A service of its own process is found by its process, not its name, so
  // a name the helper cannot use still lets it report why it stops.
  const std::string& name = state.identity.service_name;
  const bool name_usable = name.find('\0') == std::string::npos;
  const std::wstring registered_name =
      name_usable ? utf8_to_wide(name) : (manager_arguments.empty() ? std::wstring() : manager_arguments.front());
  auto status = ServiceStatus::register_handler(registered_name, control_handler, &state.supervisor);
  if (!status) {
    // Nothing can be reported without the handler: the error log is all.
    write_error_log(kWinapiFailure);
    end_this_process(1);
  }
  if (!status->start_pending()) {
    write_error_log(kWinapiFailure);
    end_this_process(1);
  }
  if (!name_usable) status->stop(StopCode::ServiceName, kNulInName);
  // Made once the status handle exists, so that every end of the running
  // service is reported; no stop control comes before the running report.
  state.supervisor = std::make_shared<CoreSupervisor>(
      CoreSettings{std::string(pinned_core_digest()), pinned_core_size(), state.identity.dev_mode}, state.log,
      [status = *status](unsigned exit_code) mutable { status.end(exit_code); });

  std::optional<ServiceRuntime> runtime;
  try {
    runtime.emplace(configured_worker_threads(), BLOCKING_POOL_THREADS);
  } catch (const std::exception& error) {
    status->stop(StopCode::Runtime, std::string("cannot start the runtime: ") + error.what());
  }
  // This thread drives the service run and the accept loop; connections run
  // on the runtime's workers.
  asio::io_context driver(1);
  asio::co_spawn(driver, run_service(state, *runtime, *status), asio::detached);
  driver.run();
}

}  // namespace helper
