#include "core/core_process.hpp"

#include <array>
#include <string>

#include "core/command_line.hpp"
#include "core/core_environment.hpp"
#include "core/core_job.hpp"

namespace helper {
namespace {

constexpr char kStdHandleFailed[] = "Failed to hand the core a standard handle";
constexpr char kStderrPipeFailed[] = "Failed to create the core's standard error pipe";
constexpr char kWithoutJob[] = "Core process runs without its kill-on-close job";

// An inheritable copy of one of our standard handles; none where we have none.
Result<win32::UniqueHandle> inheritable_std_handle(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return win32::UniqueHandle();
  win32::UniqueHandle copy;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), copy.put(), 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Failure::last_os_error(kStdHandleFailed);
  return copy;
}

}  // namespace

Result<CoreProcess> create_core_process(const VerifiedCore& core, std::wstring_view arg, std::wstring_view safe_paths,
                                        ServiceLog& log, MitigationNotice& notice) {
  auto child_stdin = inheritable_std_handle(STD_INPUT_HANDLE);
  if (!child_stdin) return std::move(child_stdin).failure();
  auto child_stdout = inheritable_std_handle(STD_OUTPUT_HANDLE);
  if (!child_stdout) return std::move(child_stdout).failure();

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win32::UniqueHandle stderr_read;
  win32::UniqueHandle child_stderr;
  if (!CreatePipe(stderr_read.put(), child_stderr.put(), &inheritable, 0))
    return Failure::last_os_error(kStderrPipeFailed);
  // Only the write end goes to the child.
  if (!SetHandleInformation(stderr_read.get(), HANDLE_FLAG_INHERIT, 0))
    return Failure::last_os_error(kStderrPipeFailed);

  // argv[0] is the path that was verified, not the text the client sent.
  const std::wstring command_line = build_command_line(core.image_path(), arg);
  std::wstring environment = core_environment(safe_paths);

  auto job = create_kill_on_close_job();
  std::array<HANDLE, 3> inherited{};
  std::size_t inherited_count = 0;
  for (const HANDLE handle : {child_stdin.value().get(), child_stdout.value().get(), child_stderr.get()})
    if (handle != nullptr) inherited[inherited_count++] = handle;
  const std::span<const HANDLE> inherited_handles(inherited.data(), inherited_count);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_stdin.value().get();
  startup.StartupInfo.hStdOutput = child_stdout.value().get();
  startup.StartupInfo.hStdError = child_stderr.get();
  PROCESS_INFORMATION created{};
  const auto create = [&](const CoreCreationAttributes& attributes) {
    std::wstring mutable_command_line = command_line;
    startup.lpAttributeList = attributes.list();
    return CreateProcessW(core.image_path().c_str(), mutable_command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, environment.data(), nullptr,
                          &startup.StartupInfo, &created) != FALSE;
  };
  const HANDLE job_handle = job ? job.value().get() : nullptr;
  auto attributes = CoreCreationAttributes::make(inherited_handles, job_handle, true);
  if (!attributes) return std::move(attributes).failure();
  bool lacking = !attributes.value()->full_mitigations();
  unsigned long refused = attributes.value()->mitigations_refused();
  bool started = create(*attributes.value());
  if (!started && attributes.value()->full_mitigations()) {
    // A system that knows the attribute but not every policy in it refuses
    // the creation: once more with the policy it has always known.
    refused = GetLastError();
    attributes = CoreCreationAttributes::make(inherited_handles, job_handle, false);
    if (!attributes) return std::move(attributes).failure();
    started = create(*attributes.value());
    lacking = started;
  }
  if (!started) return Failure::last_os_error(CORE_CREATION_FAILED);
  if (lacking) notice.platform_lacks_them(log, refused);

  CoreProcess record;
  record.process.reset(created.hProcess);
  record.thread.reset(created.hThread);
  record.stderr_read = std::move(stderr_read);
  if (!job) {
    log.append(Failure(kWithoutJob, std::move(job).failure()).message);
  } else if (auto kept = keep_in_job(job.value().get(), record.process.get()); !kept) {
    log.append(Failure(kWithoutJob, std::move(kept).failure()).message);
  } else {
    record.job = std::move(job).value();
  }
  return record;  // our copies of the child's handles close here
}

}  // namespace helper
