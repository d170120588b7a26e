// Stands in for the core operations until their library exists.
#include "ops/operations.hpp"

namespace helper {
std::string start_core(const StartParams&) { return "core operations are not built"; }
std::string stop_core() { return {}; }
std::string set_process_priority(const PriorityParams&) { return "core operations are not built"; }
std::string_view expected_core_digest() { return "0000000000000000000000000000000000000000000000000000000000000000"; }
}  // namespace helper
