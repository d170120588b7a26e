#pragma once
// The checks a "core.start" request passes before anything is opened. They
// are Windows path rules written as plain text code, so they behave the same
// on any machine and are tested natively.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

// Nothing when the path is absolute in the Windows sense and has no ".."
// component, otherwise the failure message.
std::optional<std::string> check_path(std::string_view path);

// An optional '+', then ASCII digits with a value of at most 65535.
bool is_port_number(std::string_view text);

// The rule for the core's single argument: a port number, or the absolute
// path of a ".sock" file without shell or control characters.
std::optional<std::string> check_core_arg(std::string_view arg);

// Answers whether a path names an existing directory, following links.
using DirectoryProbe = std::function<bool(std::string_view path)>;

std::optional<std::string> check_home_dir(const std::optional<std::string>& home_dir,
                                          const DirectoryProbe& is_existing_directory);

}  // namespace helper
