#pragma once
// The checks a "core.start" request passes before anything is opened. They
// are Windows path rules written as plain text code, so they behave the same
// on any machine and are tested natively.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace helper {

// Succeeds when the path is absolute in the Windows sense, holds no NUL, has
// no ".." component and names neither a network share nor a device (the
// verbatim local forms "\\?\X:\" and "\\?\Volume{GUID}" are allowed).
[[nodiscard]] Result<void> check_path(std::string_view path);

// The upper-case drive letter of "X:\...", "X:/..." and "\\?\X:\..." paths,
// nothing for any other form. The OS layer asks for that drive's type, since
// a mapped network drive looks like any local one in text.
std::optional<char> drive_letter_of(std::string_view path);

// An optional '+', then ASCII digits with a value of at most 65535.
bool is_port_number(std::string_view text);

// The rule for the core's single argument: a port number, or the absolute
// path of a ".sock" file without shell or control characters.
[[nodiscard]] Result<void> check_core_arg(std::string_view arg);

inline constexpr char HOME_DIR_MISSING[] = "home_dir is not an existing directory";

// Looks the path up on disk: succeeds when it names an existing directory
// that may be used, else fails with HOME_DIR_MISSING or why it may not.
using DirectoryProbe = std::function<Result<void>(std::string_view path)>;

// Required, then check_path, then the probe, which runs only for a path that
// passed the text rules.
[[nodiscard]] Result<void> check_home_dir(const std::optional<std::string>& home_dir, const DirectoryProbe& probe);

// The client's message when the core's digest is not the pinned one.
std::string digest_mismatch_message(std::string_view actual, std::string_view expected);

}  // namespace helper
