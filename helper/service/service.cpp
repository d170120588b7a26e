#include "service/service.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "common/environment.hpp"
#include "common/text.hpp"
#include "core/launch.hpp"
#include "core/ownership.hpp"
#include "core/service_log.hpp"
#include "core/supervisor.hpp"
#include "ipc/admission.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/pipe_server.hpp"
#include "protocol/auth.hpp"
#include "protocol/auth_key.hpp"
#include "service/configuration.hpp"
#include "service/identity.hpp"
#include "service/pinned_core.hpp"
#include "service/runtime.hpp"
#include "service/service_host.hpp"

namespace helper {
namespace {

constexpr char kWinapiFailure[] = "IO error in winapi call";
constexpr char kNulInName[] = "service name contains a nul byte";
constexpr char kCoreWatchFailure[] = "the development-mode watcher could not watch the core";
// "helper.stop_service" answers before the process ends.
constexpr auto kStopServiceDelay = std::chrono::milliseconds(100);

// The supervisor's operations as the dispatcher asks for them.
class SupervisedCore final : public CoreOperations {
 public:
  explicit SupervisedCore(CoreSupervisor& supervisor) : supervisor_(supervisor) {}

  Result<void> start(const StartParams& params, const ClientIdentity& client) override {
    return supervisor_.start(params, client);
  }
  Result<void> stop(const ClientIdentity& client) override { return supervisor_.stop(client); }
  BegunWork begin_stop(const ClientRef& client) override { return supervisor_.begin_stop(client); }
  Result<void> set_priority(const PriorityParams& params, const ClientIdentity& client) override {
    return supervisor_.set_core_priority(params, client);
  }
  Result<void> authorize_stop_service(const ClientIdentity& client) override {
    return supervisor_.authorize(CoreAction::stop_service, client);
  }
  bool owner_session_alive(const ClientPrincipal& owner) override { return helper::owner_session_alive(owner); }
  std::string expected_core_digest() override { return supervisor_.pinned_digest(); }

 private:
  CoreSupervisor& supervisor_;
};

// Requests signed with the service's key, judged by the system's clock. The
// key is prepared for checking at the first request rather than at start:
// that loads the system's cryptography library (under Wine BCrypt brings
// GnuTLS with it, about 2.3 MiB of working set), which a helper nobody has
// asked anything yet does not need.
class KeyAuthenticator final : public RequestAuthenticator {
 public:
  explicit KeyAuthenticator(std::optional<AuthKey> key) : pending_(std::move(key)) {}

  AuthVerdict verify(const HelperRequest& request) override {
    std::call_once(prepared_, [this] {
      if (pending_) key_.store(pending_->bytes());
      pending_.reset();  // wipes the bytes
    });
    return verify_auth(request, key_, unix_seconds_now());
  }

 private:
  std::once_flag prepared_;
  std::optional<AuthKey> pending_;
  AuthKeySlot key_;
};

// What the service owns for the whole run, built once in service_main.
struct ServiceState {
  Identity identity;
  std::shared_ptr<ServiceLog> log;
  std::optional<AuthKey> key;  // until the authenticator takes it
  std::shared_ptr<CoreSupervisor> supervisor;
};

// Runs from the start-pending report on. Running is reported only once the
// key has been read and the first pipe instance listens, so that a client never
// finds a running service without its pipe; every failure ends the service
// through the host with its own code and its cause in the error log.
asio::awaitable<void> run_service(ServiceState& state, ServiceRuntime& runtime, ServiceHost& host) {
  // A missing or unusable key is logged and leaves the slot empty: the
  // service runs and refuses every request until it is installed with one.
  // A key left in the environment would be inherited by the core: better
  // not to run at all.
  if (auto loaded = load_auth_key(state.key, *state.log); !loaded) host.end(StopCode::KeyNotRemoved, loaded.error());
  // Admission is off in development mode; that must never be silent.
  if (state.identity.dev_mode) {
    state.log->append("Development mode: every local client is admitted");
  } else if (auto own_location = check_own_location(); !own_location) {
    // Admission trusts CorviaTasvel.exe from this folder; anyone who can
    // write here can put any program under that name.
    state.log->append("Warning: client admission protects nothing here. " + own_location.error());
  }
  auto server = PipeServer::open(runtime.io(), configured_pipe_name());
  if (!server) host.end(StopCode::Pipe, server.error());
  if (!host.report_running()) host.end(StopCode::Report, kWinapiFailure);

  const std::optional<std::wstring> own_path = own_executable_path();
  const Admission admission(state.identity.dev_mode, own_path ? wide_to_utf8_lossy(*own_path) : std::string());
  KeyAuthenticator authenticator(std::move(state.key));
  SupervisedCore core(*state.supervisor);
  const Dispatcher dispatcher(authenticator, core, *state.log, BlockingLanes{runtime.blocking(), runtime.stopping()},
                              [&host, &log = *state.log] {
                                if (!host.request_stop(kStopServiceDelay))
                                  log.append("Failed to start the service stop thread");
                              });
  const Failure failure = co_await server->serve(admission, dispatcher);
  host.end(StopCode::Pipe, failure.message);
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
  // Every end of the service goes through the host, so this function never
  // returns: the host lives as long as the process.
  ServiceHost host(registered_name);
  // Without the handler nothing can be reported: the error log is all.
  if (!host.registered() || !host.report_start_pending()) host.end(StopCode::Report, kWinapiFailure);
  if (!name_usable) host.end(StopCode::ServiceName, kNulInName);
  // Made once the host can report, so that every end of the running service
  // is reported; no stop control comes before the running report.
  state.supervisor = std::make_shared<CoreSupervisor>(
      CoreSettings{std::string(pinned_core_digest()), pinned_core_size(), state.identity.dev_mode}, state.log,
      [&host](unsigned exit_code) {
        if (exit_code == 0) host.end(StopCode::Requested);
        else host.end(StopCode::CoreWatch, kCoreWatchFailure);
      });
  host.supervise(state.supervisor);

  std::optional<ServiceRuntime> runtime;
  try {
    runtime.emplace(configured_worker_threads(), BLOCKING_POOL_THREADS,
                    [&host](const std::string& cause) { host.end(StopCode::Pipe, cause); });
  } catch (const std::exception& error) {
    host.end(StopCode::Runtime, std::string("cannot start the runtime: ") + error.what());
  }
  // This thread is one of the runtime's I/O threads: the service run and
  // the accept loop start on it, and connections run on whichever of them
  // is free. The run ends only through the host; should it end by an
  // exception instead, the host still ends the service.
  asio::co_spawn(runtime->io(), run_service(state, *runtime, host), [&host](std::exception_ptr error) {
    std::string cause = "the service run failed";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
      cause += std::string(": ") + thrown.what();
    } catch (...) {
    }
    host.end(StopCode::Pipe, cause);
  });
  runtime->run();
  host.end(StopCode::Pipe, "the service run failed");
}

}  // namespace helper
