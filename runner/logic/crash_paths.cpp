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
  std::wstring path(folder);
  path += L"\\corviatasvel_";
  path += std::to_wstring(unix_milliseconds);
  path += L".dmp";
  return path;
}

}  // namespace runner
