#pragma once
// The helper on a machine as its installer lays it down: one key, kept in
// the service's restricted environment and in the machine's key file, and
// the service registered and running. The installer runs these as SYSTEM
// with fixed arguments; nothing here takes or prints the key.
#include <string>

#include "common/result.hpp"

namespace helperctl {

// %ProgramData%\CorviaTasvel and the key file in it.
[[nodiscard]] helper::Result<std::wstring> machine_key_folder();
[[nodiscard]] helper::Result<std::wstring> machine_key_file();

// Makes the key folder and file safe, keeping a key that only an
// administrator can have written (so a reinstall or upgrade keeps the key)
// and writing a new one otherwise; then replaces any service of the helper's
// name with one for `helper_binary` carrying that key, started at boot, and
// starts it.
// Answers the service's name.
[[nodiscard]] helper::Result<std::string> install_machine(const std::wstring& helper_binary);

// Stops and removes the service `service_name` if it exists, and removes
// the key file and its folder unless `keep_key` (an upgrade, whose new
// version takes the key on). What is already gone is no failure.
[[nodiscard]] helper::Result<void> uninstall_machine(const std::string& service_name, bool keep_key);

}  // namespace helperctl
