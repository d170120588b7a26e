#include "core/process_names.hpp"

#include <algorithm>
#include <iterator>

#include "common/text.hpp"

namespace helper {

bool is_allowed_process_name(std::string_view name) {
  return std::any_of(std::begin(ALLOWED_PROCESS_NAMES), std::end(ALLOWED_PROCESS_NAMES),
                     [&](std::string_view allowed) { return equal_ascii_case_insensitive(name, allowed); });
}

}  // namespace helper
