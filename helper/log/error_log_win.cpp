// write_error_log: the OS half (temporary folder, clock, append-only file).
#include <windows.h>

#include <optional>
#include <string>

#include "common/text.hpp"
#include "log/error_log.hpp"
#include "service/identity.hpp"

namespace helper {
namespace {

using GetTempPath2Function = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W exists from Windows 11 and recent Windows 10 updates on; it
// gives SYSTEM processes the system's own temporary folder.
GetTempPath2Function find_get_temp_path2() {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  // A missing export gives null here, and temporary_folder then falls back to GetTempPathW.
  return reinterpret_cast<GetTempPath2Function>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "GetTempPath2W")));
}

std::optional<std::wstring> temporary_folder() {
  const GetTempPath2Function get_temp_path2 = find_get_temp_path2();
  std::wstring buffer(512, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length =
        get_temp_path2 != nullptr ? get_temp_path2(size, buffer.data()) : GetTempPathW(size, buffer.data());
    if (length == 0) {
      // Only a too-small buffer is retried, by doubling from 512 up to 1048576 characters; any
      // other error, or a failure at that size, yields no folder.
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= (1u << 20)) return std::nullopt;
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // On success the length leaves out the terminator, so it is below the size: a 20-character
    // path returns 20 and the 512 slots shrink to 20.
    if (length < size) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);  // the size asked for, terminator included
  }
}

// Sole owner of a handle, closed once because copies are deleted. CreateFileW reports failure as
// INVALID_HANDLE_VALUE, not null, so valid() rules out both.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (valid()) CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

// Best effort: no folder, no file or a failed write ends it silently, and the caller is not told.
void write_error_log(std::string_view description) {
  const auto folder = temporary_folder();
  if (!folder) return;
  std::wstring path = *folder;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path.push_back(L'\\');
  path += utf8_to_wide(error_log_file_name(service_name()));

  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  const std::string line = error_log_line(filetime_to_unix_seconds(ticks), description);

  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
  const FileHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return;
  std::size_t written_total = 0;
  // WriteFile may take only part: if 60 of 100 bytes go out, the next pass sends 40 from offset
  // 60. A write of zero bytes ends the loop, which would otherwise never advance.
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
