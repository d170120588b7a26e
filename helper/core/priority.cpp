#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "core/process_names.hpp"
#include "core/supervisor.hpp"
#include "win32/owners.hpp"

namespace helper {
namespace {

std::string entry_name(const PROCESSENTRY32W& entry) {
  std::wstring_view name(entry.szExeFile, sizeof entry.szExeFile / sizeof entry.szExeFile[0]);
  while (!name.empty() && name.back() == L'\0') name.remove_suffix(1);
  return wide_to_utf8_lossy(name);
}

}  // namespace

Result<void> set_process_priority(const PriorityParams& params, ServiceLog& log) {
  const std::string& name = params.process_name;
  const Failure not_found{"Process " + name + " not found"};
  if (!is_allowed_process_name(name)) return Failure{"Process " + name + " is not allowed"};

  const win32::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return Failure{"Failed to create snapshot: " + hresult_error_text(GetLastError())};

  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.get(), &entry)) return not_found;

  const DWORD priority_class = params.enable ? ABOVE_NORMAL_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS;
  const char* level = params.enable ? "above normal" : "normal";
  bool changed = false;
  do {
    if (!equal_ascii_case_insensitive(entry_name(entry), name)) continue;
    const std::string pid = std::to_string(entry.th32ProcessID);
    const win32::UniqueHandle process(OpenProcess(PROCESS_SET_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process) {
      const DWORD error = GetLastError();
      log.append("Failed to open process " + pid + ": " + hresult_error_text(error));
      continue;
    }
    if (SetPriorityClass(process.get(), priority_class)) {
      log.append("Set priority for " + name + " (PID: " + pid + ") to " + level);
      changed = true;
    } else {
      const DWORD error = GetLastError();
      log.append("Failed to set priority for " + name + ": " + hresult_error_text(error));
    }
    if (params.enable) {
      MEMORY_PRIORITY_INFORMATION memory{};
      memory.MemoryPriority = MEMORY_PRIORITY_NORMAL;
      if (SetProcessInformation(process.get(), ProcessMemoryPriority, &memory, sizeof memory)) {
        log.append("Set memory priority for " + name + " (PID: " + pid + ") to normal");
      } else {
        const DWORD error = GetLastError();
        log.append("Failed to set memory priority for " + name + ": " + hresult_error_text(error));
      }
    }
  } while (Process32NextW(snapshot.get(), &entry));

  if (changed) return success();
  return not_found;
}

}  // namespace helper
