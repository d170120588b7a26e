#include "core/core_job.hpp"

namespace helper {

Result<win32::UniqueHandle> create_kill_on_close_job() {
  win32::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return Failure::last_os_error("creating the job");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return Failure::last_os_error("setting the job's kill-on-close limit");
  return job;
}

Result<void> keep_in_job(HANDLE job, HANDLE process) {
  BOOL in_job = FALSE;
  if (IsProcessInJob(process, job, &in_job) && in_job) return success();
  if (!AssignProcessToJobObject(job, process)) return Failure::last_os_error("assigning the core to the job");
  return success();
}

}  // namespace helper
