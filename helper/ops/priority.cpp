/*
 * Sets the priority class of the running processes that bear one allowed name. The name is checked
 * against the allowed ones first; then a snapshot of the system's processes is walked, and each
 * match is opened, changed and closed in turn. A failure on one process is logged and the walk
 * goes on. The returned string is empty when at least one priority class was set, and otherwise
 * holds the text of the failure.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "common/text.hpp"
#include "log/service_log.hpp"
#include "ops/core_text.hpp"
#include "ops/operations.hpp"
#include "ops/unique_handle.hpp"

namespace helper {
namespace {

// The HRESULT error form of a Win32 error code.
std::string hresult_error_text(DWORD error) {
  const std::uint32_t hresult = hresult_from_win32(error);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and writes its address here,
  // hence the cast below and the LocalFree once the text is converted.
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, hresult, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) message = wide_to_utf8_lossy(std::wstring_view(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  return hresult_text(message, hresult);
}

std::string entry_name(const PROCESSENTRY32W& entry) {
  std::wstring_view name(entry.szExeFile, sizeof entry.szExeFile / sizeof entry.szExeFile[0]);
  while (!name.empty() && name.back() == L'\0') name.remove_suffix(1);
  return wide_to_utf8_lossy(name);
}

}  // namespace

std::string set_process_priority(const PriorityParams& params) {
  const std::string& name = params.process_name;
  if (!is_allowed_process_name(name)) return "Process " + name + " is not allowed";

  // A failed snapshot comes back as INVALID_HANDLE_VALUE, which UniqueHandle stores as null, so
  // the plain test below catches it.
  const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return "Failed to create snapshot: " + hresult_error_text(GetLastError());

  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.get(), &entry)) return "Process " + name + " not found";

  const DWORD priority_class = params.enable ? ABOVE_NORMAL_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS;
  const char* level = params.enable ? "above normal" : "normal";
  bool changed = false;
  do {
    // In a do-while loop `continue` jumps to the condition, so Process32NextW still moves on to
    // the next entry.
    if (!process_names_match(entry_name(entry), name)) continue;
    const std::string pid = std::to_string(entry.th32ProcessID);
    const UniqueHandle process(OpenProcess(PROCESS_SET_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process) {
      // Taken before any text is built or logged, since those calls may overwrite the thread's
      // last error.
      const DWORD error = GetLastError();
      log_message("Failed to open process " + pid + ": " + hresult_error_text(error));
      continue;
    }
    if (SetPriorityClass(process.get(), priority_class)) {
      log_message("Set priority for " + name + " (PID: " + pid + ") to " + level);
      changed = true;
    } else {
      const DWORD error = GetLastError();
      log_message("Failed to set priority for " + name + ": " + hresult_error_text(error));
    }
    // Tried even when the priority class could not be set, and without effect on `changed`.
    // Disabling leaves the memory priority as it is.
    if (params.enable) {
      MEMORY_PRIORITY_INFORMATION memory{};
      memory.MemoryPriority = MEMORY_PRIORITY_NORMAL;
      if (SetProcessInformation(process.get(), ProcessMemoryPriority, &memory, sizeof memory)) {
        log_message("Set memory priority for " + name + " (PID: " + pid + ") to normal");
      } else {
        const DWORD error = GetLastError();
        log_message("Failed to set memory priority for " + name + ": " + hresult_error_text(error));
      }
    }
  } while (Process32NextW(snapshot.get(), &entry));

  if (changed) return {};
  return "Process " + name + " not found";
}

}  // namespace helper
