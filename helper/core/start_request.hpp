#pragma once
// A "core.start" request, checked once: what passes comes out widened and,
// for the folders, held, so nothing after the check reads the client's text.
#include <windows.h>

#include <optional>
#include <string>

#include "common/result.hpp"
#include "core/client_files.hpp"
#include "protocol/records.hpp"

namespace helper {

// What a start request names, once every rule has passed. The folders stay
// held, so that no junction can take their place, until the record goes.
struct CheckedStart {
  // The executable as the client wrote it: absolute, local, without "..".
  // What it is, is settled when it is opened and hashed.
  std::wstring core_path;
  // The core's argument: a port number as written, or the socket's path in
  // its held folder's final path.
  std::wstring arg;
  // The core's home folder; its final path becomes SAFE_PATHS.
  HeldFolder home;
  // The socket's folder, for a socket argument.
  std::optional<HeldFolder> socket_folder;
};

// The rules for path, then arg, then home_dir (checks.hpp), with the folders
// opened and judged as the client (`client_token`), the socket path's final
// form held to the argument's rule once more, and last the executable's
// drive. The failure is the client's message for the first rule broken.
[[nodiscard]] Result<CheckedStart> check_start_request(const StartParams& params, HANDLE client_token);

}  // namespace helper
