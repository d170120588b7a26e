#pragma once
// What the service run decides from its environment: the authentication key
// and the pipe name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

inline constexpr char DEFAULT_PIPE_NAME[] = "\\\\.\\pipe\\CorviaTasvel.Helper";

// HELPER_PIPE_NAME verbatim when set and valid Unicode, else the default.
std::string resolve_pipe_name(const std::optional<std::string>& variable);

// The outcome of reading HELPER_AUTH_KEY: the log entry, the key to store
// (nothing leaves the slot as it was) and whether the variable is removed.
struct KeyLoadPlan {
  std::string log_entry;
  std::optional<std::vector<std::uint8_t>> key;
  bool remove_variable = false;
};

// `variable` is nothing when unset or not valid Unicode.
KeyLoadPlan plan_key_load(const std::optional<std::string>& variable);

}  // namespace helper
