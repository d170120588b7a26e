#include "service/configuration.hpp"

#include "protocol/auth_key.hpp"

namespace helper {

KeyLoadPlan plan_key_load(std::optional<std::string_view> variable) {
  if (!variable) return {"HELPER_AUTH_KEY not set, helper requests will fail auth", std::nullopt, false};
  // An empty key makes every signature computable by anyone, and a short one
  // guessable: the parser refuses both.
  auto key = AuthKey::parse(*variable);
  if (!key) return {"HELPER_AUTH_KEY " + key.error(), std::nullopt, true};
  return {"Auth key initialized", std::move(key).value(), true};
}

std::size_t worker_thread_count(const std::optional<std::string>& variable, unsigned logical_processors) {
  constexpr std::size_t kMaximum = 1024;
  if (variable && !variable->empty() && variable->size() <= 4) {
    std::size_t count = 0;
    bool digits_only = true;
    for (const char c : *variable) {
      if (c < '0' || c > '9') {
        digits_only = false;
        break;
      }
      count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    if (digits_only && count >= 1 && count <= kMaximum) return count;
  }
  return logical_processors == 0 ? 1 : logical_processors;
}

}  // namespace helper
