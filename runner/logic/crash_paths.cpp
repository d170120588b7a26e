#include "crash_paths.h"

namespace runner {

std::wstring PortableCandidate(std::wstring_view executable_path) {
  const std::size_t last_backslash = executable_path.rfind(L'\\');
  if (last_backslash == std::wstring_view::npos) return {};
  std::wstring candidate(executable_path.substr(0, last_backslash + 1));
  candidate += L"portable";
  return candidate;
}

std::wstring CrashFolderUnderLocalAppData(std::wstring_view local_app_data) {
  if (local_app_data.empty()) return {};
  std::wstring folder(local_app_data);
  if (folder.back() != L'\\') folder.push_back(L'\\');
  folder += L"CorviaTasvel\\crash_dumps";
  return folder;
}

std::uint64_t UnixMillisecondsFromFileTime(std::uint64_t file_time) {
  constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
  if (file_time < kUnixEpochAsFileTime) return 0;
  return (file_time - kUnixEpochAsFileTime) / 10000;
}

std::wstring CrashDumpPath(std::wstring_view folder, std::uint64_t unix_milliseconds) {
  std::wstring path(folder.size() + 40, L'\0');
  WriteCrashDumpPath(folder, unix_milliseconds, path.data(), path.size());
  path.resize(std::char_traits<wchar_t>::length(path.c_str()));
  return path;
}

bool WriteCrashDumpPath(std::wstring_view folder, std::uint64_t unix_milliseconds, wchar_t* buffer,
                        std::size_t capacity) {
  constexpr std::wstring_view kPrefix = L"\\corviatasvel_";
  constexpr std::wstring_view kSuffix = L".dmp";
  wchar_t digits[20];  // 2^64 has 20 decimal digits
  std::size_t digit_count = 0;
  do {
    digits[digit_count++] = static_cast<wchar_t>(L'0' + unix_milliseconds % 10);
    unix_milliseconds /= 10;
  } while (unix_milliseconds != 0);

  const std::size_t length = folder.size() + kPrefix.size() + digit_count + kSuffix.size();
  if (capacity == 0) return false;
  if (length >= capacity) {
    buffer[0] = L'\0';
    return false;
  }
  wchar_t* out = buffer;
  for (wchar_t c : folder) *out++ = c;
  for (wchar_t c : kPrefix) *out++ = c;
  while (digit_count > 0) *out++ = digits[--digit_count];
  for (wchar_t c : kSuffix) *out++ = c;
  *out = L'\0';
  return true;
}

}  // namespace runner
