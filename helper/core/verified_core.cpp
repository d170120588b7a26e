#include "core/verified_core.hpp"

#include <span>
#include <vector>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "core/checks.hpp"
#include "core/client_files.hpp"
#include "core/protected_location.hpp"
#include "protocol/crypto.hpp"

namespace helper {
namespace {

constexpr DWORD kHashChunk = 65536;

// The whole file: offset 0, length 0xFFFFFFFFFFFFFFFF, shared. It fails at
// once rather than waiting: anyone who can read the file can hold an
// exclusive lock on it, and a start that waited would hold its pool thread
// for as long as they like.
bool lock_whole_file(HANDLE file) {
  OVERLAPPED at_start{};
  return LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at_start) != FALSE;
}

void unlock_whole_file(HANDLE file) {
  OVERLAPPED at_start{};
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &at_start);
}

constexpr char kOpenFailed[] = "Failed to open file";

// Sparse, offline and cloud files: their bytes are not all on this disk, so
// reading them costs what someone else decides (a 1 TiB hole, a recall from
// elsewhere) before the digest could refuse them.
// (mingw's headers lack the two recall attributes: their documented values.)
constexpr DWORD kRecallOnOpen = 0x00040000;        // FILE_ATTRIBUTE_RECALL_ON_OPEN
constexpr DWORD kRecallOnDataAccess = 0x00400000;  // FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS
constexpr DWORD kNotResident =
    FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_OFFLINE | kRecallOnOpen | kRecallOnDataAccess;

// Everything that can be known of the file without reading it.
Result<void> check_unread_file(HANDLE file, const PinnedCore& pinned) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag))
    return Failure::last_os_error(kOpenFailed);
  if (tag.FileAttributes & kNotResident) return Failure{CORE_NOT_RESIDENT};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return Failure::last_os_error(kOpenFailed);
  const auto actual = static_cast<std::uint64_t>(size.QuadPart);
  if (pinned.size != 0 ? actual != pinned.size : actual > UNPINNED_CORE_SIZE_BOUND)
    return Failure{core_size_message(actual, pinned)};
  return success();
}

}  // namespace

Result<std::string> file_sha256_hex(HANDLE file) {
  Sha256 hash;
  std::vector<std::uint8_t> chunk(kHashChunk);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file, chunk.data(), kHashChunk, &read, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) break;
      return Failure::os_error(error);
    }
    if (read == 0) break;
    hash.update(std::span<const std::uint8_t>(chunk.data(), read));
  }
  const Sha256Digest digest = hash.finish();
  if (!hash.valid()) return Failure{"the system's SHA-256 provider failed"};
  return to_hex(digest);
}

std::string core_size_message(std::uint64_t actual, const PinnedCore& pinned) {
  std::string message = "The size of the program requesting execution is " + std::to_string(actual) + " bytes. ";
  if (pinned.size != 0)
    return message + "The helper program only allows execution of applications of " + std::to_string(pinned.size) +
           " bytes.";
  return message + "The helper program only allows execution of applications of at most " +
         std::to_string(UNPINNED_CORE_SIZE_BOUND) + " bytes.";
}

VerifiedCore::VerifiedCore(win32::UniqueFile file, std::wstring image_path)
    : file_(std::move(file)), image_path_(std::move(image_path)) {}

VerifiedCore::~VerifiedCore() {
  if (file_) unlock_whole_file(file_.get());
}

Result<VerifiedCore> open_verified_core(const std::wstring& path, const PinnedCore& pinned,
                                        bool require_protected_location, HANDLE client_token) {
  // Opened as the client: a file the user could not read is never opened,
  // locked or hashed by the helper, so the answer tells nothing of it.
  // Sharing read access only: while we hold the file nobody can open it to
  // write, rename or delete it, so the file hashed is the file started.
  auto opened = open_as_client(path, client_token, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL);
  if (!opened) return Failure(kOpenFailed, std::move(opened).failure());
  win32::UniqueFile file = std::move(opened).value();
  auto resolved = final_path_of(file.get());
  if (!resolved) return Failure(kOpenFailed, std::move(resolved).failure());
  if (!is_on_local_volume(file.get(), *resolved)) return Failure{NOT_LOCAL_DRIVE};
  if (auto unread = check_unread_file(file.get(), pinned); !unread) return std::move(unread).failure();

  if (!lock_whole_file(file.get())) return Failure::last_os_error("Failed to lock file");
  // From here on the record unlocks before it closes, on every path.
  VerifiedCore core(std::move(file), without_verbatim_prefix(std::move(resolved).value()));

  // The digest pins the file, not what loads beside it: a genuine core copied
  // into a folder its user can write would load that user's DLLs as SYSTEM.
  // Judged before any byte is read.
  if (require_protected_location)
    if (auto protected_location = check_protected_location(core.file(), core.image_path(), "core"); !protected_location)
      return std::move(protected_location).failure();
  auto digest = file_sha256_hex(core.file());
  if (!digest) return Failure("Failed to calculate SHA256", std::move(digest).failure());
  if (digest.value() != pinned.digest) return Failure{digest_mismatch_message(digest.value(), pinned.digest)};
  return core;
}

}  // namespace helper
