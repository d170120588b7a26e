#include "crash_dump.h"

// dbghelp.h needs the base Windows types first.
#include <dbghelp.h>

#include <cstdint>

#include "logic/crash_paths.h"
#include "win32/owners.hpp"

namespace {

// Stack that a stack overflow on the main thread leaves for the filter.
constexpr ULONG kStackKeptForOverflow = 64 * 1024;
// How long a crashing thread waits for its dump before the process ends
// anyway, so that a writer stuck on a lock the crash left held cannot keep a
// dead program open; a dump can take a minute on a slow, busy machine.
constexpr DWORD kDumpPatienceMilliseconds = 5 * 60 * 1000;

// Made at install time, so that the filter and the writer allocate nothing of
// their own: a crash may come with the heap's lock held or the stack used up.
// Its two handles are held raw and never closed: a crash can come while static
// objects are being destroyed, and the filter then still needs both; an owner
// would have closed them under the waiting writer.
struct CrashState {
  wchar_t folder[runner::kPathBufferLength] = {};  // empty: no dumps
  wchar_t path[runner::kCrashDumpPathCapacity] = {};
  HANDLE dump_requested = nullptr;  // event the writer waits on
  HANDLE writer = nullptr;          // the writer thread; ends when the dump is written
  DWORD writer_thread_id = 0;
  // Set by the one thread that passes the gate, before it signals the writer.
  volatile LONG gate_taken = 0;
  EXCEPTION_POINTERS* exception = nullptr;
  DWORD crashed_thread_id = 0;
};

CrashState crash_state;

// Creates the folder and its missing parents one level at a time, in place;
// the shell's helper is too much to load into a crashed process.
void CreateFolderChain(wchar_t* folder) {
  for (wchar_t* at = folder; *at != L'\0'; ++at) {
    // Not at a root: "C:", the start of a UNC or device path.
    if (*at != L'\\' || at == folder || at[-1] == L':' || at[-1] == L'\\') continue;
    *at = L'\0';
    CreateDirectoryW(folder, nullptr);
    *at = L'\\';
  }
  CreateDirectoryW(folder, nullptr);
}

void WriteDump(DWORD crashed_thread_id, EXCEPTION_POINTERS* exception) {
  if (crash_state.folder[0] == L'\0') return;
  CreateFolderChain(crash_state.folder);

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t file_time = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  if (!runner::WriteCrashDumpPath(crash_state.folder, runner::UnixMillisecondsFromFileTime(file_time),
                                  crash_state.path, runner::kCrashDumpPathCapacity))
    return;

  const win32::UniqueFile file(
      CreateFileW(crash_state.path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return;

  MINIDUMP_EXCEPTION_INFORMATION information{};
  information.ThreadId = crashed_thread_id;
  information.ExceptionPointers = exception;
  information.ClientPointers = FALSE;
  MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file.get(), MiniDumpNormal, &information, nullptr,
                    nullptr);
}

// Sleeps until a thread crashes, then writes its dump on this thread's own,
// untouched stack.
DWORD WINAPI WriteDumpWhenAsked(void*) {
  WaitForSingleObject(crash_state.dump_requested, INFINITE);
  WriteDump(crash_state.crashed_thread_id, crash_state.exception);
  return 0;
}

}  // namespace

void InstallCrashHandler() {
  ULONG kept = kStackKeptForOverflow;
  SetThreadStackGuarantee(&kept);

  const std::wstring folder = CrashDumpFolder();
  if (!folder.empty() && folder.size() < runner::kPathBufferLength)
    folder.copy(crash_state.folder, folder.size());

  crash_state.dump_requested = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (crash_state.dump_requested != nullptr) {
    crash_state.writer =
        CreateThread(nullptr, 0, &WriteDumpWhenAsked, nullptr, 0, &crash_state.writer_thread_id);
  }
  SetUnhandledExceptionFilter(&CrashFilter);
}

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
  // The writer itself failed: nobody is left to write, and waiting would hang.
  if (GetCurrentThreadId() == crash_state.writer_thread_id) return EXCEPTION_EXECUTE_HANDLER;

  if (InterlockedCompareExchange(&crash_state.gate_taken, 1, 0) != 0) {
    // Another thread crashed first: its dump is being written, and the
    // process ends as soon as that thread's filter returns.
    if (crash_state.writer != nullptr) {
      WaitForSingleObject(crash_state.writer, kDumpPatienceMilliseconds);
    } else {
      Sleep(kDumpPatienceMilliseconds);
    }
    return EXCEPTION_EXECUTE_HANDLER;
  }

  if (crash_state.writer == nullptr) {
    // No writer thread could be started: write here, on what stack is left.
    WriteDump(GetCurrentThreadId(), exception);
    return EXCEPTION_EXECUTE_HANDLER;
  }
  crash_state.exception = exception;
  crash_state.crashed_thread_id = GetCurrentThreadId();
  SetEvent(crash_state.dump_requested);
  WaitForSingleObject(crash_state.writer, kDumpPatienceMilliseconds);
  return EXCEPTION_EXECUTE_HANDLER;
}
