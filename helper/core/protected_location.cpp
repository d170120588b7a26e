#include "core/protected_location.hpp"

#include "common/environment.hpp"
#include "common/text.hpp"
#include "core/client_files.hpp"
#include "core/protection.hpp"
#include "win32/owners.hpp"

namespace helper {
namespace {

// A folder (given with its trailing separator), opened to read its security.
Result<win32::UniqueFile> open_folder(const std::wstring& folder) {
  win32::UniqueFile handle(CreateFileW(folder.c_str(), READ_CONTROL,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return Failure::last_os_error();
  return handle;
}

}  // namespace

Result<void> check_protected_file(const std::wstring& path, std::string_view subject) {
  const std::string unreadable = "Failed to read the security of the " + std::string(subject);
  const win32::UniqueFile file(CreateFileW(path.c_str(), READ_CONTROL,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
  if (!file) return Failure::last_os_error(unreadable);
  auto resolved = final_path_of(file.get());
  if (!resolved) return Failure(unreadable, std::move(resolved).failure());
  return check_protected_location(file.get(), *resolved, subject);
}

Result<void> check_own_location() {
  const auto path = own_executable_path();
  if (!path) return Failure::last_os_error("Failed to find the helper's own file");
  return check_protected_file(*path, "helper");
}

Result<void> check_protected_location(HANDLE file, const std::wstring& resolved_path, std::string_view subject) {
  const std::string what(subject);
  const auto refusal = [&](const std::string& who, const std::wstring& where) {
    return Failure{"The " + what + " or its folder can be changed by " + who +
                   ", not only by SYSTEM, Administrators and TrustedInstaller: " + wide_to_utf8_lossy(where)};
  };
  const auto unreadable = [&](std::string_view whose, Failure why) {
    return Failure("Failed to read the security of the " + what + std::string(whose), std::move(why));
  };
  auto file_modifier = untrusted_modifier_of(file, ProtectedObject::File);
  if (!file_modifier) return unreadable("", std::move(file_modifier).failure());
  if (*file_modifier) return refusal(**file_modifier, resolved_path);
  const std::size_t separator = resolved_path.find_last_of(L'\\');
  if (separator == std::wstring::npos) return unreadable("'s folder", Failure{"it is unknown"});
  auto folder = open_folder(resolved_path.substr(0, separator + 1));
  if (!folder) return unreadable("'s folder", std::move(folder).failure());
  auto folder_modifier = untrusted_modifier_of(folder->get(), ProtectedObject::Folder);
  if (!folder_modifier) return unreadable("'s folder", std::move(folder_modifier).failure());
  if (*folder_modifier) return refusal(**folder_modifier, resolved_path.substr(0, separator));
  return success();
}

}  // namespace helper
