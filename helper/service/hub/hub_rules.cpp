#include "service/hub/hub_rules.hpp"

#include "rpc/auth.hpp"

namespace helper {

std::string resolve_pipe_name(const std::optional<std::string>& variable) {
  return variable ? *variable : std::string(DEFAULT_PIPE_NAME);
}

KeyLoadPlan plan_key_load(const std::optional<std::string>& variable) {
  if (!variable) return {"HELPER_AUTH_KEY not set, helper requests will fail auth", std::nullopt, false};
  auto key = decode_hex(*variable);
  if (!key) return {"HELPER_AUTH_KEY is invalid hex: " + key.error(), std::nullopt, true};
  return {"Auth key initialized", std::move(key).value(), true};
}

}  // namespace helper
