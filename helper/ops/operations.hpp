#pragma once
// The core operations behind "core.start", "core.stop" and
// "process.set_priority". Each blocks until done and returns its outcome: the
// empty text for success, otherwise the failure message for the client.
#include <string>
#include <string_view>

#include "rpc/records.hpp"

namespace helper {

std::string start_core(const StartParams& params);
std::string stop_core();
std::string set_process_priority(const PriorityParams& params);

// SHA-256 of the only core executable this build starts: 64 lower-case hex
// digits, fixed when the helper is built.
std::string_view expected_core_digest();

}  // namespace helper
