#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "core/process_names.hpp"
#include "core/supervisor.hpp"
#include "win32/owners.hpp"

namespace helper {
namespace {

// The ids of the processes in the job now, in the order the system lists
// them. The list grows while it is read; asked again until it fits.
Result<std::vector<ULONG_PTR>> job_process_ids(HANDLE job) {
  std::vector<std::byte> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 63 * sizeof(ULONG_PTR));
  for (;;) {
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(buffer.size()), nullptr)) {
      const DWORD error = GetLastError();
      if (error != ERROR_MORE_DATA) return Failure("Failed to list core processes", error, hresult_error_text(error));
    }
    if (list->NumberOfProcessIdsInList >= list->NumberOfAssignedProcesses)
      return std::vector<ULONG_PTR>(list->ProcessIdList, list->ProcessIdList + list->NumberOfProcessIdsInList);
    const std::size_t room = list->NumberOfAssignedProcesses + 16;
    buffer.assign(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + (room - 1) * sizeof(ULONG_PTR), std::byte{});
  }
}

// The executable's file name of an opened process; empty when it cannot be
// read, which matches no allowed name.
std::string image_file_name(HANDLE process) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(process, 0, path.data(), &length)) {
      path.resize(length);
      break;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  return wide_to_utf8_lossy(slash == std::wstring::npos ? std::wstring_view(path) : std::wstring_view(path).substr(slash + 1));
}

}  // namespace

Result<void> set_process_priority(const PriorityParams& params, HANDLE job, ServiceLog& log) {
  const std::string& name = params.process_name;
  const Failure not_found{"Process " + name + " not found"};
  if (!is_allowed_process_name(name)) return Failure{"Process " + name + " is not allowed"};
  if (job == nullptr) return not_found;

  auto members = job_process_ids(job);
  if (!members) return std::move(members).failure();

  // Every member is opened first, then the job is asked again: an id still
  // listed now belongs to the process behind the handle, since a process's id
  // is not given to another while a handle holds it. An id that has passed to
  // another process in between is thus never changed.
  struct Member {
    DWORD id;
    win32::UniqueHandle process;
  };
  std::vector<Member> opened;
  for (const ULONG_PTR listed : *members) {
    const DWORD id = static_cast<DWORD>(listed);
    win32::UniqueHandle process(OpenProcess(PROCESS_SET_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!process) {
      const DWORD error = GetLastError();
      log.append("Failed to open process " + std::to_string(id) + ": " + hresult_error_text(error));
      continue;
    }
    opened.push_back(Member{id, std::move(process)});
  }
  auto still = job_process_ids(job);
  if (!still) return std::move(still).failure();

  const DWORD priority_class = params.enable ? ABOVE_NORMAL_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS;
  const char* level = params.enable ? "above normal" : "normal";
  bool changed = false;
  for (const Member& member : opened) {
    if (std::find(still->begin(), still->end(), ULONG_PTR{member.id}) == still->end()) continue;
    if (!equal_ascii_case_insensitive(image_file_name(member.process.get()), name)) continue;
    const std::string pid = std::to_string(member.id);
    HANDLE process = member.process.get();
    if (SetPriorityClass(process, priority_class)) {
      log.append("Set priority for " + name + " (PID: " + pid + ") to " + level);
      changed = true;
    } else {
      const DWORD error = GetLastError();
      log.append("Failed to set priority for " + name + ": " + hresult_error_text(error));
    }
    if (params.enable) {
      MEMORY_PRIORITY_INFORMATION memory{};
      memory.MemoryPriority = MEMORY_PRIORITY_NORMAL;
      if (SetProcessInformation(process, ProcessMemoryPriority, &memory, sizeof memory)) {
        log.append("Set memory priority for " + name + " (PID: " + pid + ") to normal");
      } else {
        const DWORD error = GetLastError();
        log.append("Failed to set memory priority for " + name + ": " + hresult_error_text(error));
      }
    }
  }

  if (changed) return success();
  return not_found;
}

}  // namespace helper
