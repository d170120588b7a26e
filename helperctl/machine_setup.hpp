#pragma once
// The helper on a machine as its installer lays it down: one key, kept in
// the service's restricted environment and in the machine's key file, and
// the service registered and running. The installer runs these as SYSTEM
// with fixed arguments; nothing here takes or prints the key.
#include <string>

#include "common/result.hpp"

namespace helperctl {

// Refuses a helper that others can change; removes any service of the
// helper's name; creates the key folder anew (whatever stood at its place
// moved aside and removed, no link followed) with a new key file, keeping
// the key of the installer's own earlier folder (so a reinstall or upgrade
// keeps the key) and making a new one otherwise; then registers the service
// for `helper_binary` carrying that key, started at boot, and starts it.
// Answers the service's name.
[[nodiscard]] helper::Result<std::string> install_machine(const std::wstring& helper_binary);

// Stops and removes the service `service_name` if it exists, and removes
// the key folder with its file unless `keep_key` (through handles, following
// no link; a folder someone else owns is left) (an upgrade, whose new
// version takes the key on). What is already gone is no failure.
[[nodiscard]] helper::Result<void> uninstall_machine(const std::string& service_name, bool keep_key);

}  // namespace helperctl
