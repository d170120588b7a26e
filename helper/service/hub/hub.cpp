#include "service/hub/hub.hpp"

#include <windows.h>

#include "common/os_error.hpp"
#include "log/error_log.hpp"
#include "log/service_log.hpp"
#include "rpc/auth.hpp"
#include "rpc/crypto.hpp"
#include "service/hub/hub_rules.hpp"
#include "service/windows/process_facts.hpp"

namespace helper {

void init_auth_key() {
  auto variable = environment_text(L"HELPER_AUTH_KEY");
  KeyLoadPlan plan = plan_key_load(variable);
  if (variable) secure_zero(variable->data(), variable->size());
  if (plan.key) AuthKeySlot::instance().store(std::move(*plan.key));
  log_message(std::move(plan.log_entry));
  if (plan.remove_variable && !SetEnvironmentVariableW(L"HELPER_AUTH_KEY", nullptr)) {
    // The core would inherit the secret; better not to run at all.
    write_error_log("failed to remove environment variable `HELPER_AUTH_KEY`: " + os_error_text(GetLastError()));
    ExitProcess(1);
  }
}

std::string pipe_name() { return resolve_pipe_name(environment_text(L"HELPER_PIPE_NAME")); }

}  // namespace helper
