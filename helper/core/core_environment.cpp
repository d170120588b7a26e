#include "core/core_environment.hpp"

#include <windows.h>

#include "core/command_line.hpp"
#include "win32/owners.hpp"

namespace helper {

std::wstring core_environment(std::wstring_view safe_paths) {
  const win32::UniqueEnvironmentStrings strings(GetEnvironmentStringsW());
  return build_environment_block(split_environment_block(strings.get()), L"SAFE_PATHS", safe_paths);
}

}  // namespace helper
