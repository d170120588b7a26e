#pragma once
// Files and folders that a client names, opened as that client and judged
// with its token: the helper never reaches, with its own rights, what the
// asking user could not reach.
#include <windows.h>

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/checks.hpp"
#include "win32/owners.hpp"

namespace helper {

inline constexpr char NOT_LOCAL_DRIVE[] = "path must be on a local drive";

// Fails with NOT_LOCAL_DRIVE for a path whose drive letter the system
// reports as a network drive; asks nothing of the network.
[[nodiscard]] Result<void> check_local_drive(std::string_view path);

// CreateFileW(path, OPEN_EXISTING) on an opener thread that impersonates
// `client_token` (an impersonation token) for this open alone and reverts
// after it. No open waits behind another: one that finds no idle opener gets
// a new one, and an opener ends half a second after its last open. An
// open that waits on another process's oplock is cancelled after a bound
// (CancelSynchronousIo), and the caller is not kept longer than that: an
// open the cancel cannot reach is left to finish and close what it opened.
// The failure is the OS error form, ERROR_OPERATION_ABORTED or ERROR_TIMEOUT
// for an open cut off by the bound.
[[nodiscard]] Result<win32::UniqueFile> open_as_client(const std::wstring& path, HANDLE client_token, DWORD access,
                                                      DWORD share, DWORD flags);

// The handle's path as the system resolves it, in the verbatim form that
// GetFinalPathNameByHandleW gives ("\\?\C:\dir").
[[nodiscard]] Result<std::wstring> final_path_of(HANDLE handle);

// "\\?\C:\dir" as "C:\dir"; other forms, a volume without a drive letter
// among them, unchanged.
std::wstring without_verbatim_prefix(std::wstring path);

// The file or folder behind the handle lies on a local volume (after every
// link on the way).
bool is_on_local_volume(HANDLE handle, const std::wstring& resolved_path);

// A folder the asking user may write, opened as that user and held without
// delete sharing until this object goes: it can be neither renamed nor
// removed, so nothing else takes its place, and `final_path` names it.
struct HeldFolder {
  win32::UniqueFile handle;
  std::wstring final_path;  // drive-letter form where it has one
};

// Opens `path` as the client, not following a link or junction at its end,
// and holds it. Refused, each with its own message starting with `subject`:
// a path that is no existing directory, a link or junction, a network
// folder, a protected place (check_folder_place), and a folder whose access
// list does not let the client add files and folders.
[[nodiscard]] Result<HeldFolder> hold_client_folder(std::string_view path, HANDLE client_token,
                                                    std::string_view subject, const ProtectedPlaces& places);

// This machine's protected places, resolved to final paths, with the profile
// of the token's user. A place that cannot be found is left empty; an
// unknown own profile leaves every profile refused.
ProtectedPlaces protected_places(HANDLE client_token);

}  // namespace helper
