#pragma once
// The environment a core is started with.
#include <string>
#include <string_view>

namespace helper {

// A Unicode environment block: this process's variables with SAFE_PATHS set
// to `safe_paths` (an existing one, whatever its case, replaced), sorted
// without regard to case.
std::wstring core_environment(std::wstring_view safe_paths);

}  // namespace helper
