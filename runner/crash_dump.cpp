#include "crash_dump.h"

// dbghelp.h needs the base Windows types first.
#include <dbghelp.h>
#include <shlobj.h>

#include "logic/crash_paths.h"
#include "win_handles.h"

std::wstring PortableFolder() {
  wchar_t buffer[runner::kPathBufferLength];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(runner::kPathBufferLength));
  if (!runner::FitsPathBuffer(length)) return {};
  std::wstring candidate = runner::PortableCandidate(std::wstring_view(buffer, length));
  if (candidate.empty()) return {};
  const DWORD attributes = GetFileAttributesW(candidate.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {};
  return candidate;
}

std::wstring CrashDumpFolder() {
  const std::wstring portable = PortableFolder();
  if (!portable.empty()) return portable + L"\\crash_dumps";
  wchar_t buffer[runner::kPathBufferLength];
  const DWORD length =
      GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, static_cast<DWORD>(runner::kPathBufferLength));
  if (!runner::FitsPathBuffer(length)) return {};
  return runner::CrashFolderUnderLocalAppData(std::wstring_view(buffer, length));
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* exception) {
  const std::wstring folder = CrashDumpFolder();
  if (folder.empty()) return EXCEPTION_EXECUTE_HANDLER;
  SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t file_time = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const std::wstring path = runner::CrashDumpPath(folder, runner::UnixMillisecondsFromFileTime(file_time));

  runner::UniqueFile file = runner::OwnFile(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return EXCEPTION_EXECUTE_HANDLER;

  MINIDUMP_EXCEPTION_INFORMATION information{};
  information.ThreadId = GetCurrentThreadId();
  information.ExceptionPointers = exception;
  information.ClientPointers = FALSE;
  MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file.get(), MiniDumpNormal, &information, nullptr,
                    nullptr);
  return EXCEPTION_EXECUTE_HANDLER;
}
