#pragma once
// The checks a "core.start" request passes before anything is opened. They
// are Windows path rules written as plain text code, so they behave the same
// on any machine and are tested natively.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The folders the core is never handed, whatever their access lists say:
// an access list is only as good as the machine's care for it, and Wine has
// none. Final paths in the drive-letter form ("C:\Windows"); an empty one
// is not known and not checked.
struct ProtectedPlaces {
  std::string system_root;                 // %SystemRoot%
  std::vector<std::string> program_files;  // both Program Files folders
  std::string profiles_root;               // %SystemDrive%\Users
  std::string own_profile;                 // the asking user's own profile
};

// Fails when `folder` (a final path, "\\?\" removed) is the root of a
// drive or volume, lies in the system root or a Program Files folder, or in
// the profiles folder outside the asking user's own profile; the message
// starts with `subject` ("home_dir", "core arg folder").
[[nodiscard]] Result<void> check_folder_place(std::string_view folder, std::string_view subject,
                                              const ProtectedPlaces& places);

// The folder part of a socket path (up to its last separator) and its file
// name; nothing for a path without a separator.
struct SplitPath {
  std::string folder;
  std::string name;
};
std::optional<SplitPath> split_socket_path(std::string_view path);

// The client's message when the core's digest is not the pinned one.
std::string digest_mismatch_message(std::string_view actual, std::string_view expected);

}  // namespace helper
