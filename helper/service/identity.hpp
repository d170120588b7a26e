#pragma once
// Who this helper is: its service name and whether it is a development
// installation. Both are resolved anew on every call, never cached.
#include <string>

namespace helper {

inline constexpr char DEFAULT_SERVICE_NAME[] = "CorviaTasvelHelperService";

std::string service_name();
bool is_dev_mode();

}  // namespace helper
