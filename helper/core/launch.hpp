#pragma once
// The steps of a core start, exposed one by one so that tests can stand in
// the gap between verifying the executable and creating the process.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "core/client_files.hpp"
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

// What the helper knows of the one core it starts, fixed at build time.
struct PinnedCore {
  std::string_view digest;  // 64 lower-case hex digits
  // Its size in bytes; 0 where the build named only a digest, and then any
  // size up to UNPINNED_CORE_SIZE_BOUND passes to the digest check.
  std::uint64_t size = 0;
};

// A core executable is a few tens of MiB; nothing near this is one.
inline constexpr std::uint64_t UNPINNED_CORE_SIZE_BOUND = 256ull << 20;

// The messages for a file that cannot be the pinned core, given before a byte
// of it is read.
std::string core_size_message(std::uint64_t actual, const PinnedCore& pinned);
inline constexpr char CORE_NOT_RESIDENT[] =
    "The program requesting execution is a sparse, offline or cloud file, which the helper does not start.";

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
  // junctions followed; "C:\..." where it has a drive letter), so the
  // process is created from the very file that was hashed even if a
  // directory link on the requested path changes. It is also the core's
  // argv[0].
  const std::wstring& image_path() const { return image_path_; }
  HANDLE file() const { return file_.get(); }

 private:
  win32::UniqueFile file_;
  std::wstring image_path_;
};

// Opens the file as the client (`client_token`), so that nothing the client
// could not read is opened, locked or hashed; then, with the helper's own
// handle: on a local volume, all of it on the disk (not sparse, offline or
// recalled on access), of the pinned size, locked, and with
// `require_protected_location` neither it nor its folder changeable by
// anyone but SYSTEM, Administrators and TrustedInstaller; only then hashed
// and compared. The failure is the client message ("Failed to open file:
// ...", the size message, the digest message, ...).
[[nodiscard]] Result<VerifiedCore> open_verified_core(std::string_view path, const PinnedCore& pinned,
                                                      bool require_protected_location, HANDLE client_token);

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

// Logs, once for the life of its owner, that the platform refused the
// mitigations a core is started with, so that a machine without them says so
// without filling the log at every start.
class MitigationNotice {
 public:
  void platform_lacks_them(ServiceLog& log);

 private:
  std::atomic<bool> logged_{false};
};

inline constexpr char MITIGATIONS_MISSING[] =
    "Core started without redirection trust and without refusing remote images: the system does not offer them";

// Creates the core process from a verified executable: `"image path" arg` on
// the command line, the environment with SAFE_PATHS = `safe_paths`, standard
// input and output inherited, standard error a new pipe whose read end the
// record keeps. The process is created inside a new kill-on-close job where
// the platform allows, else assigned to it at once; a core left without a
// job is logged. It is created trusting no junction an ordinary user made,
// refusing images from remote places and preferring System32's; where the
// platform refuses the first two, it is created without them and `notice`
// logs it. The failure is the OS error form of what failed.
[[nodiscard]] Result<CoreProcess> create_core_process(const VerifiedCore& core, std::wstring_view arg,
                                                      std::wstring_view safe_paths, ServiceLog& log,
                                                      MitigationNotice& notice);

// A job that ends every process in it when its last handle closes; the
// failure is the OS error form.
[[nodiscard]] Result<win32::UniqueHandle> create_kill_on_close_job();

// Thread body: copies the core's standard error into the log line by line
// until the pipe ends, then closes the read end.
void pump_core_stderr(win32::UniqueHandle read_end, std::shared_ptr<ServiceLog> log, LogOwner owner = nullptr);

}  // namespace helper
