#pragma once
// This process's environment variables and executable path.
#include <optional>
#include <string>

namespace helper {

// The variable's value; nothing when it is not set.
std::optional<std::wstring> environment_variable(const wchar_t* name);
// The same as UTF-8; nothing when unset or not valid Unicode.
std::optional<std::string> environment_text(const wchar_t* name);
// Full path of the running executable.
std::optional<std::wstring> own_executable_path();

}  // namespace helper
