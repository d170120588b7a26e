#include "core/start_request.hpp"

#include "common/text.hpp"
#include "core/checks.hpp"

namespace helper {

Result<CheckedStart> check_start_request(const StartParams& params, HANDLE client_token) {
  if (auto checked = check_path(params.path); !checked) return std::move(checked).failure();
  if (auto checked = check_core_arg(params.arg); !checked) return std::move(checked).failure();
  const bool socket_arg = !is_port_number(params.arg);
  if (socket_arg)
    if (auto local = check_local_drive(params.arg); !local) return std::move(local).failure();

  const ProtectedPlaces places = protected_places(client_token);
  std::optional<HeldFolder> home;
  const DirectoryProbe hold_home = [&](std::string_view path) -> Result<void> {
    auto held = hold_client_folder(path, client_token, "home_dir", places);
    if (!held) return std::move(held).failure();
    home = std::move(held).value();
    return success();
  };
  if (auto checked = check_home_dir(params.home_dir, hold_home); !checked) return std::move(checked).failure();

  std::optional<HeldFolder> socket_folder;
  std::wstring arg = utf8_to_wide(params.arg);
  if (socket_arg) {
    const auto socket = split_socket_path(params.arg);
    if (!socket) return Failure{"core arg path must be a socket path"};
    auto held = hold_client_folder(socket->folder, client_token, "core arg folder", places);
    if (!held) return std::move(held).failure();
    socket_folder = std::move(held).value();
    arg = socket_folder->final_path;
    if (arg.back() != L'\\') arg.push_back(L'\\');
    arg += utf8_to_wide(socket->name);
    // The final path may name folders the client's text did not (a junction
    // on the way): it meets the same rule as the text did.
    if (auto checked = check_core_arg(wide_to_utf8_lossy(arg)); !checked) return std::move(checked).failure();
  }

  // The executable's drive is asked last, so that a request breaking an
  // earlier rule is answered with that rule whatever its path's drive.
  if (auto local = check_local_drive(params.path); !local) return std::move(local).failure();
  return CheckedStart{utf8_to_wide(params.path), std::move(arg), std::move(*home), std::move(socket_folder)};
}

}  // namespace helper
