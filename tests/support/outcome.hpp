#pragma once
// An outcome as the client reads it: empty for success, else the message.
#include <optional>
#include <string>

#include "common/result.hpp"

namespace test_support {

inline std::string message_of(const helper::Result<void>& outcome) { return outcome ? std::string() : outcome.error(); }

// The failure's message, nothing for success.
inline std::optional<std::string> failure_of(const helper::Result<void>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

}  // namespace test_support
