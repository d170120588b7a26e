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
  // An empty key makes every signature computable by anyone, and a short one
  // guessable; such a key is refused like invalid hex.
  if (key.value().size() < MIN_AUTH_KEY_BYTES)
    return {"HELPER_AUTH_KEY is too short: " + std::to_string(key.value().size()) + " bytes, at least " +
                std::to_string(MIN_AUTH_KEY_BYTES) + " are required",
            std::nullopt, true};
  return {"Auth key initialized", std::move(key).value(), true};
}

}  // namespace helper
