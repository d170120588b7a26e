#pragma once
// The processes whose priority a client may change.
#include <string_view>

namespace helper {

inline constexpr std::string_view ALLOWED_PROCESS_NAMES[] = {"CorviaTasvelCore.exe", "CorviaTasvelDevCore.exe"};

bool is_allowed_process_name(std::string_view name);

}  // namespace helper
