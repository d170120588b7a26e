// write_error_log: the OS half (temporary folder, clock, append-only file).
#include <windows.h>

#include <optional>
#include <string>

#include "common/grow_buffer.hpp"
#include "common/text.hpp"
#include "service/error_log.hpp"
#include "service/identity.hpp"
#include "win32/owners.hpp"

namespace helper {
namespace {

using GetTempPath2Function = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W exists from Windows 11 and recent Windows 10 updates on; it
// gives SYSTEM processes the system's own temporary folder.
GetTempPath2Function find_get_temp_path2() {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<GetTempPath2Function>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "GetTempPath2W")));
}

std::optional<std::wstring> temporary_folder() {
  const GetTempPath2Function get_temp_path2 = find_get_temp_path2();
  return read_growing<wchar_t>([&](wchar_t* data, std::size_t capacity) -> std::size_t {
    const auto size = static_cast<DWORD>(capacity);
    return get_temp_path2 != nullptr ? get_temp_path2(size, data) : GetTempPathW(size, data);
  });
}

}  // namespace

void write_error_log(std::string_view description) {
  const auto folder = temporary_folder();
  if (!folder) return;
  std::wstring path = *folder;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path.push_back(L'\\');
  path += utf8_to_wide(error_log_file_name(current_identity().service_name));

  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  const std::string line = error_log_line(filetime_to_unix_seconds(ticks), description);

  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
  const win32::UniqueFile file(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;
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
