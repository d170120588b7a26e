#pragma once
// The steps of a core start, exposed one by one so that tests can stand in
// the gap between verifying the executable and creating the process.
#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/service_log.hpp"
#include "win32/owners.hpp"

namespace helper {

// Everything the helper holds of one started core. Dropping the record closes
// the process, the thread, the stderr read end if still here, and last the
// job, whose kill-on-close limit ends whatever is left in it.
struct CoreProcess {
  // Declared in reverse order of closing: members are destroyed bottom-up.
  win32::UniqueHandle job;
  win32::UniqueHandle stderr_read;
  win32::UniqueHandle thread;
  win32::UniqueHandle process;
};

// SHA-256 of an open file read from its current position to its end in
// 64 KiB reads, as 64 lower-case hex digits. The failure is the OS error form.
[[nodiscard]] Result<std::string> file_sha256_hex(HANDLE file);

// The core executable, opened, locked and found to carry the expected digest.
// While this object lives the file cannot be written, renamed or deleted:
// it is opened sharing only read access, and a shared lock spans all of it.
// Dropping it releases the lock, then closes the file.
class VerifiedCore {
 public:
  VerifiedCore(win32::UniqueFile file, std::wstring image_path);
  ~VerifiedCore();
  VerifiedCore(VerifiedCore&& other) noexcept = default;
  VerifiedCore& operator=(VerifiedCore&&) = delete;
  VerifiedCore(const VerifiedCore&) = delete;
  VerifiedCore& operator=(const VerifiedCore&) = delete;

  // The file's own path as the system resolves the open handle (links and
  // junctions followed), so the process is created from the very file that
  // was hashed even if a directory link on the requested path changes.
  const std::wstring& image_path() const { return image_path_; }
  HANDLE file() const { return file_.get(); }

 private:
  win32::UniqueFile file_;
  std::wstring image_path_;
};

// Open, lock, hash and compare; the file must be on a local volume, and with
// `require_protected_location` neither it nor its folder may be changeable
// by anyone but SYSTEM, Administrators and TrustedInstaller. The failure is
// the client message ("Failed to open file: ...", the digest message, ...).
[[nodiscard]] Result<VerifiedCore> open_verified_core(std::string_view path, std::string_view expected_digest,
                                                      bool require_protected_location);

// Succeeds when the file (opened with READ_CONTROL) and its folder can be
// changed only by SYSTEM, Administrators and TrustedInstaller; otherwise the
// refusal names `subject` ("core"), who else can and where.
[[nodiscard]] Result<void> check_protected_location(HANDLE file, const std::wstring& resolved_path,
                                                    std::string_view subject);

// The same test for the file at `path`, as the system resolves it; a file
// that cannot be opened or read is refused too.
[[nodiscard]] Result<void> check_protected_file(const std::wstring& path, std::string_view subject);

// The same test for the helper's own executable and folder, on which the
// admission of clients by their folder rests.
[[nodiscard]] Result<void> check_own_location();

// Fails with "path must be on a local drive" for a path whose drive letter
// the system reports as a network drive; asks nothing of the network.
[[nodiscard]] Result<void> check_local_drive(std::string_view path);

// Creates the core process from a verified executable: `"path" arg` on the
// command line, the environment with SAFE_PATHS = home_dir, standard input and
// output inherited, standard error a new pipe whose read end the record keeps.
// The process is created inside a new kill-on-close job where the platform
// allows, else assigned to it at once; a core left without a job is logged.
// The failure is the OS error form of what failed.
[[nodiscard]] Result<CoreProcess> create_core_process(const VerifiedCore& core, std::string_view path,
                                                      std::string_view arg, std::string_view home_dir,
                                                      ServiceLog& log);

// A job that ends every process in it when its last handle closes; the
// failure is the OS error form.
[[nodiscard]] Result<win32::UniqueHandle> create_kill_on_close_job();

// Thread body: copies the core's standard error into the log line by line
// until the pipe ends, then closes the read end.
void pump_core_stderr(win32::UniqueHandle read_end, std::shared_ptr<ServiceLog> log);

// Succeeds when the path names an existing directory on a local volume,
// links followed; otherwise the refusal.
[[nodiscard]] Result<void> probe_home_dir(std::string_view path);

}  // namespace helper
