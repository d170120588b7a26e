#pragma once
// The core executable as the helper starts it: opened as the client, held so
// that nobody can change it, and found to be the one the build pinned.
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "win32/owners.hpp"

namespace helper {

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

// Opens `path` (a checked request's, on a local drive) as the client
// (`client_token`), so that nothing the client could not read is opened,
// locked or hashed; then, with the helper's own handle: on a local volume,
// all of it on the disk (not sparse, offline or recalled on access), of the
// pinned size, locked, and with `require_protected_location` neither it nor
// its folder changeable by anyone but SYSTEM, Administrators and
// TrustedInstaller; only then hashed and compared. The failure is the client
// message ("Failed to open file: ...", the size message, the digest
// message, ...).
[[nodiscard]] Result<VerifiedCore> open_verified_core(const std::wstring& path, const PinnedCore& pinned,
                                                      bool require_protected_location, HANDLE client_token);

}  // namespace helper
