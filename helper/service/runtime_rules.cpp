#include "service/runtime_rules.hpp"

namespace helper {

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
