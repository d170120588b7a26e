#include "machine_setup.hpp"

#include <aclapi.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/helper_client.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"
#include "key_rules.hpp"
#include "protocol/auth_key.hpp"
#include "protocol/crypto.hpp"
#include "service_setup.hpp"
#include "win32/owners.hpp"

namespace helperctl {
namespace {

using helper::Failure;
using helper::Result;

// Owned by Administrators, so that no user's ownership (and the right to
// change the list that comes with it) survives; SYSTEM and Administrators
// may change anything, interactive users may read. The folder hands its
// entries on to what is created in it.
constexpr wchar_t kKeyFolderSecurity[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;IU)";
constexpr wchar_t kKeyFileSecurity[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;IU)";
using helper_client::MACHINE_KEY_FILE;

// SYSTEM, Administrators, or the account this runs as (SYSTEM when the
// installer runs it; the one user under Wine, which keeps no owners).
bool owner_trusted(HANDLE object) {
  PSID owner = nullptr;
  win32::UniqueLocal<> descriptor;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      descriptor.put()) != ERROR_SUCCESS)
    return false;
  if (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
  win32::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> user(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return false;
  return EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) != FALSE;
}

// What stands at a path, opened itself rather than what a link there names.
struct InPlace {
  win32::UniqueFile handle;
  bool directory = false;
  bool link = false;
};

// Opens what stands at `path` (nothing when nothing does) with `access`, not
// sharing delete: while it is held no one can rename it or swap it for a
// link. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself; a system that
// opens its target all the same (Wine, for a Unix symbolic link) still shows
// the link in the path's attributes, and a handle that disagrees with them
// is refused: moving or deleting through it would reach the target.
Result<std::optional<InPlace>> open_in_place(const std::wstring& path, DWORD access) {
  InPlace opened;
  // FILE_LIST_DIRECTORY lets a folder be listed through the same handle.
  opened.handle.reset(CreateFileW(path.c_str(), access | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!opened.handle) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::optional<InPlace>();
    return Failure::os_error(error, "cannot open " + helper::wide_to_utf8_lossy(path) + ": ");
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(opened.handle.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return Failure::last_os_error("cannot read what " + helper::wide_to_utf8_lossy(path) + " is: ");
  const DWORD by_path = GetFileAttributesW(path.c_str());
  const bool path_link = by_path != INVALID_FILE_ATTRIBUTES && (by_path & FILE_ATTRIBUTE_REPARSE_POINT);
  opened.link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (opened.link != path_link)
    return Failure{"a link this system cannot open without following it stands at " + helper::wide_to_utf8_lossy(path) +
                   ": left as it is"};
  opened.directory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return std::optional<InPlace>(std::move(opened));
}

// The names in a folder opened by open_in_place, listed through its handle
// (a listing by path would open the folder again, which our own handle,
// sharing no delete, forbids).
Result<std::vector<std::wstring>> entry_names(HANDLE folder, const std::wstring& path) {
  std::vector<std::wstring> names;
  std::vector<std::uint64_t> buffer(8192);  // 64 KiB, aligned for the entries
  FILE_INFO_BY_HANDLE_CLASS listing = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(folder, listing, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return names;
      return Failure::last_os_error("cannot list " + helper::wide_to_utf8_lossy(path) + ": ");
    }
    listing = FileIdBothDirectoryInfo;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(std::move(name));
      if (entry->NextEntryOffset == 0) break;
      bytes += entry->NextEntryOffset;
    }
  }
}

// Deletes an object opened by open_in_place with DELETE: a link itself, a
// file, or a real folder with everything in it, following no link on the
// way. The folders above stay held while their entries go, so none of them
// can be swapped underneath.
Result<void> delete_in_place(const InPlace& object, const std::wstring& path, int depth = 0) {
  if (object.directory && !object.link) {
    if (depth > 32) return Failure{"cannot remove " + helper::wide_to_utf8_lossy(path) + ": its folders nest too deep"};
    auto names = entry_names(object.handle.get(), path);
    if (!names) return std::move(names).failure();
    for (const std::wstring& name : *names) {
      const std::wstring child_path = path + L"\\" + name;
      auto child = open_in_place(child_path, DELETE);
      if (!child) return std::move(child).failure();
      if (!*child) continue;
      if (auto removed = delete_in_place(**child, child_path, depth + 1); !removed) return removed;
    }
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(object.handle.get(), FileDispositionInfo, &disposition, sizeof disposition))
    return Failure::last_os_error("cannot remove " + helper::wide_to_utf8_lossy(path) + ": ");
  return helper::success();
}

// A name no one can have guessed, beside `path`.
Result<std::wstring> aside_name(const std::wstring& path) {
  std::array<std::uint8_t, 8> random{};
  if (!helper::random_bytes(random)) return Failure{"cannot generate a name"};
  return path + L".removed-" + helper::utf8_to_wide(helper::to_hex(random));
}

// Renames the opened object itself (a link, not its target) to `to`.
Result<void> rename_in_place(HANDLE object, const std::wstring& to) {
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), rename->FileName);
  if (!SetFileInformationByHandle(object, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())))
    return Failure::last_os_error("cannot move aside what stands at the key folder's place: ");
  return helper::success();
}

// The key an existing key file holds when it can be trusted (a plain file
// with one name that no ordinary user created, holding a valid key); nothing
// otherwise.
std::optional<helper::AuthKey> trusted_key_in(const std::wstring& path) {
  const win32::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return std::nullopt;
  FoundKeyFile found;
  found.exists = true;
  BY_HANDLE_FILE_INFORMATION information{};
  found.plain = GetFileInformationByHandle(file.get(), &information) &&
                !(information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                information.nNumberOfLinks == 1;
  found.owner_trusted = owner_trusted(file.get());
  std::optional<helper::AuthKey> key;
  helper::SecretString<char> text(std::string(4096, '\0'));
  DWORD got = 0;
  if (found.plain &&
      ReadFile(file.get(), text.get().data(), static_cast<DWORD>(text.get().size()), &got, nullptr)) {
    if (auto parsed = helper::AuthKey::parse_trimmed(text.view().substr(0, got))) {
      found.key_valid = true;
      key = std::move(parsed).value();
    }
  }
  if (key_file_action(found) == KeyFileAction::Reuse) return key;
  return std::nullopt;
}

// Creates the key file with its list from the first moment: no handle to
// it can be opened under a wider list.
Result<void> write_key_file(const std::wstring& path, const helper::AuthKey& key) {
  auto descriptor = descriptor_from(kKeyFileSecurity);
  if (!descriptor) return std::move(descriptor).failure();
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  const win32::UniqueFile file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Failure::last_os_error("cannot create the key file: ");
  const helper::SecretString<char> text = key.to_text();
  if (!write_all(file.get(), text.view()) || !write_all(file.get(), "\n")) return Failure{"cannot write the key file"};
  return helper::success();
}

// Clears the key folder's place and creates the folder anew with its list
// from the first moment: a user who made a folder there before the install,
// and opened it, keeps no right on the new one. Whatever stood there (a
// folder, a file, a link) is moved aside and removed without following a
// link. Answers the key of the folder that stood there when folder and key
// file are the installer's own (a reinstall or an upgrade), else nothing.
Result<std::optional<helper::AuthKey>> recreate_key_folder(const std::wstring& folder) {
  auto descriptor = descriptor_from(kKeyFolderSecurity);
  if (!descriptor) return std::move(descriptor).failure();
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  std::optional<helper::AuthKey> kept;
  // ProgramData lets users create folders: one may take the place again
  // between the move and the creation.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto found = open_in_place(folder, DELETE | READ_CONTROL);
    if (!found) return std::move(found).failure();
    if (*found) {
      auto aside = aside_name(folder);
      if (!aside) return std::move(aside).failure();
      if (auto moved = rename_in_place((*found)->handle.get(), *aside); !moved) return std::move(moved).failure();
      if (!kept && (*found)->directory && !(*found)->link && owner_trusted((*found)->handle.get()))
        kept = trusted_key_in(*aside + L"\\" + MACHINE_KEY_FILE);
      // Out of the way whatever becomes of it; what cannot be removed stays
      // under its new name.
      static_cast<void>(delete_in_place(**found, *aside));
    }
    if (CreateDirectoryW(folder.c_str(), &security)) return kept;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return Failure::last_os_error("cannot create the key folder: ");
  }
  return Failure{"cannot create the key folder: something takes its place again and again"};
}

// Removes the key folder and what is in it, the installer's own folder
// only: a link at its place goes itself, with nothing it names; a folder
// that someone else owns stays as it is.
Result<void> remove_key_folder(const std::wstring& folder) {
  auto found = open_in_place(folder, DELETE | READ_CONTROL);
  if (!found) return std::move(found).failure();
  if (!*found) return helper::success();
  if ((*found)->directory && !(*found)->link && !owner_trusted((*found)->handle.get()))
    return Failure{"the key folder is not the installer's (someone else owns it): left as it is"};
  return delete_in_place(**found, folder);
}

bool service_exists(const std::string& name) {
  auto status = query_service(name);
  return status.ok();
}

}  // namespace

Result<std::string> install_machine(const std::wstring& helper_binary) {
  if (GetFileAttributesW(helper_binary.c_str()) == INVALID_FILE_ATTRIBUTES)
    return Failure{"no helper.exe beside helperctl"};
  InstallOptions options;
  options.binary_path = helper_binary;
  // Refused before anything on the machine changes.
  if (auto installable = check_installable(options); !installable) return std::move(installable).failure();
  auto folder = helper_client::machine_key_folder();
  if (!folder) return std::move(folder).failure();

  // One service at a time: an earlier one (an older version, or one
  // registered by hand) is replaced with the same key. It goes first: its
  // process may hold files in the key folder, which then could not move.
  const std::string name = derived_service_name(helper_binary);
  if (service_exists(name))
    if (auto removed = uninstall_service(name); !removed) return std::move(removed).failure();

  auto kept = recreate_key_folder(*folder);
  if (!kept) return std::move(kept).failure();
  if (*kept) {
    options.key = std::move(**kept);
  } else {
    auto fresh = helper::AuthKey::generate();
    if (!fresh) return std::move(fresh).failure();
    options.key = std::move(fresh).value();
  }
  if (auto written = write_key_file(*folder + L"\\" + MACHINE_KEY_FILE, *options.key); !written)
    return std::move(written).failure();
  // The desktop application finds the helper running after every boot.
  options.start_at_boot = true;
  auto installed = install_service(options);
  if (!installed) return installed;
  auto started = start_service(*installed);
  if (!started) return std::move(started).failure();
  if (started->dwCurrentState != SERVICE_RUNNING)
    return Failure{"the service " + *installed + " did not start: it is " + state_name(started->dwCurrentState)};
  return installed;
}

Result<void> uninstall_machine(const std::string& service_name, bool keep_key) {
  std::vector<std::string> problems;
  if (service_exists(service_name)) {
    if (auto removed = uninstall_service(service_name); !removed) problems.push_back(removed.error());
  }
  if (!keep_key) {
    auto folder = helper_client::machine_key_folder();
    if (!folder) return std::move(folder).failure();
    if (auto removed = remove_key_folder(*folder); !removed) problems.push_back(removed.error());
  }
  if (problems.empty()) return helper::success();
  std::string message = problems.front();
  for (std::size_t i = 1; i < problems.size(); ++i) message += "; " + problems[i];
  return Failure{message};
}

}  // namespace helperctl
