#include <windows.h>

#include "common/environment.hpp"
#include "core/service_log.hpp"
#include "protocol/auth_key.hpp"
#include "protocol/names.hpp"
#include "service/configuration.hpp"

namespace helper {

Result<void> load_auth_key(std::optional<AuthKey>& key, ServiceLog& log) {
  const auto variable = secret_environment_text(AUTH_KEY_VARIABLE);
  KeyLoadPlan plan = plan_key_load(variable ? std::optional<std::string_view>(variable->view()) : std::nullopt);
  key = std::move(plan.key);
  log.append(std::move(plan.log_entry));
  if (plan.remove_variable && !SetEnvironmentVariableW(AUTH_KEY_VARIABLE, nullptr))
    return Failure::last_os_error("failed to remove environment variable `HELPER_AUTH_KEY`: ");
  return success();
}

std::string configured_pipe_name() { return resolve_pipe_name(environment_text(PIPE_NAME_VARIABLE)); }

std::size_t configured_worker_threads() {
  return worker_thread_count(environment_text(WORKER_THREADS_VARIABLE),
                             static_cast<unsigned>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
}

}  // namespace helper
