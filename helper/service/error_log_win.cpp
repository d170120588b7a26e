// write_error_log: the OS half (the log folder, clock, append-only file).
//
// The helper runs as SYSTEM, so its log lives where only SYSTEM and
// Administrators can write, %ProgramData%\CorviaTasvel\logs, and nothing on
// the way is followed as a link: in a folder users can write (the system's
// temporary folder, say) a planted link or file would turn the helper's
// append into a write wherever its planter chose.
#include <windows.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <optional>
#include <string>

#include "common/grow_buffer.hpp"
#include "common/text.hpp"
#include "core/protection.hpp"
#include "service/error_log.hpp"
#include "service/identity.hpp"
#include "win32/owners.hpp"

namespace helper {
namespace {

constexpr wchar_t kLogFolderName[] = L"logs";
// Only SYSTEM and Administrators; the log file inherits it.
constexpr wchar_t kLogFolderSecurity[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The product folder's list as the installer sets it, for when the helper
// is the first to make the folder.
constexpr wchar_t kProductFolderSecurity[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;IU)";

std::optional<std::wstring> program_data_folder() {
  win32::UniqueTaskMemory<wchar_t> path;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, path.put()))) return std::nullopt;
  return std::wstring(path.get());
}

bool make_folder(const std::wstring& path, const wchar_t* sddl) {
  win32::UniqueLocal<> descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(), nullptr))
    return false;
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  return CreateDirectoryW(path.c_str(), &security) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Whatever stands at `path`, opened itself rather than what a link at its
// place points to. Without delete sharing: while the handle is held, nobody
// can rename or remove it and put something else there.
win32::UniqueFile open_in_place(const std::wstring& path, DWORD access) {
  return win32::UniqueFile(CreateFileW(path.c_str(), access | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool is_real_folder(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool only_system_can_change(HANDLE folder) {
  auto modifier = untrusted_modifier_of(folder, ProtectedObject::Folder);
  return modifier && !modifier->has_value();
}

bool remove_opened(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

// Moves an untrusted folder out of the way under a name of its own; its
// content stays for an administrator to look at.
bool move_aside(HANDLE handle, const std::wstring& name) {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // A bare name renames within the same folder.
  const std::wstring target =
      name + L".untrusted." + std::to_wstring((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
  std::string buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t), '\0');
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  target.copy(rename->FileName, target.size());
  return SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) != FALSE;
}

// The log folder, held open, as a real folder that only SYSTEM and
// Administrators can change. A link or a file at its place is removed (not
// followed); a folder others can change is moved aside, since a handle
// opened to it before would keep its rights whatever its list says now.
win32::UniqueFile open_log_folder(const std::wstring& product, const std::wstring& logs) {
  if (!make_folder(product, kProductFolderSecurity)) return {};
  const win32::UniqueFile product_folder = open_in_place(product, 0);
  if (!product_folder || !is_real_folder(product_folder.get())) return {};

  if (win32::UniqueFile existing = open_in_place(logs, DELETE)) {
    if (is_real_folder(existing.get()) && only_system_can_change(existing.get())) return existing;
    const bool cleared =
        is_real_folder(existing.get()) ? move_aside(existing.get(), kLogFolderName) : remove_opened(existing.get());
    if (!cleared) return {};
  }
  if (!make_folder(logs, kLogFolderSecurity)) return {};
  win32::UniqueFile made = open_in_place(logs, 0);
  if (!made || !is_real_folder(made.get()) || !only_system_can_change(made.get())) return {};
  return made;
}

std::optional<std::wstring> final_path(HANDLE handle) {
  return read_growing<wchar_t>([&](wchar_t* data, std::size_t capacity) -> std::size_t {
    return GetFinalPathNameByHandleW(handle, data, static_cast<DWORD>(capacity), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
}

// The file opened for appending, or nothing when it is a link, has another
// name somewhere (a hard link), or is not the file of that name in `folder`.
win32::UniqueFile open_log_file(HANDLE folder, const std::wstring& folder_path, const std::wstring& name) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
  win32::UniqueFile file(CreateFileW((folder_path + L"\\" + name).c_str(),
                                     FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks != 1)
    return {};
  const auto folder_final = final_path(folder);
  const auto file_final = final_path(file.get());
  if (!folder_final || !file_final ||
      !equal_ascii_case_insensitive(std::wstring_view(*file_final), std::wstring_view(*folder_final + L"\\" + name)))
    return {};
  return file;
}

}  // namespace

void write_error_log(std::string_view description) {
  const auto program_data = program_data_folder();
  if (!program_data) return;
  const std::wstring product = *program_data + L"\\CorviaTasvel";
  const std::wstring logs = product + L"\\" + kLogFolderName;
  const win32::UniqueFile folder = open_log_folder(product, logs);
  if (!folder) return;
  const win32::UniqueFile file =
      open_log_file(folder.get(), logs, utf8_to_wide(error_log_file_name(current_identity().service_name)));
  if (!file) return;

  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  const std::string line = error_log_line(filetime_to_unix_seconds(ticks), description);
  std::size_t written_total = 0;
  while (written_total < line.size()) {
    DWORD written = 0;
    if (!WriteFile(file.get(), line.data() + written_total, static_cast<DWORD>(line.size() - written_total), &written,
                   nullptr) ||
        written == 0)
      return;
    written_total += written;
  }
}

}  // namespace helper
