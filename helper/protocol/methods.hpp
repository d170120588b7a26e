/*
 * Fixes, as compile-time string views, the exact text a request carries as its method; that text
 * is also signed, so both sides must spell it identically.
 */
#pragma once
// The methods a client may call.
#include <string_view>

namespace helper::method {

inline constexpr std::string_view CORE_START = "core.start";
inline constexpr std::string_view CORE_STOP = "core.stop";
inline constexpr std::string_view PROCESS_SET_PRIORITY = "process.set_priority";
inline constexpr std::string_view HELPER_PING = "helper.ping";
inline constexpr std::string_view HELPER_LOGS = "helper.logs";
inline constexpr std::string_view HELPER_STOP_SERVICE = "helper.stop_service";

}  // namespace helper::method
