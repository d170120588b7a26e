#include "ops/launch.hpp"

#include <array>
#include <system_error>
#include <thread>
#include <vector>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "log/service_log.hpp"
#include "ops/checks.hpp"
#include "ops/core_text.hpp"
#include "ops/operations.hpp"
#include "rpc/crypto.hpp"

namespace helper {
namespace {

constexpr DWORD kHashChunk = 65536;
constexpr DWORD kStderrBuffer = 8192;

Failure os_failure(std::string prefix, DWORD code) { return Failure{std::move(prefix) + os_error_text(code)}; }

// The whole file: offset 0, length 0xFFFFFFFFFFFFFFFF.
bool lock_whole_file(HANDLE file) {
  OVERLAPPED at_start{};
  return LockFileEx(file, 0, 0, MAXDWORD, MAXDWORD, &at_start) != FALSE;
}

void unlock_whole_file(HANDLE file) {
  OVERLAPPED at_start{};
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &at_start);
}

Result<std::wstring> final_path(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return os_failure("Failed to open file: ", GetLastError());
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);  // too small: `length` includes the terminating NUL
  }
}

// An inheritable copy of one of our standard handles; none where we have none.
Result<UniqueHandle> inheritable_std_handle(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Failure{os_error_text(GetLastError())};
  return UniqueHandle(copy);
}

std::wstring core_environment(std::wstring_view home_dir) {
  std::vector<std::wstring> entries;
  if (wchar_t* strings = GetEnvironmentStringsW()) {
    entries = split_environment_block(strings);
    FreeEnvironmentStringsW(strings);
  }
  return build_environment_block(entries, L"SAFE_PATHS", home_dir);
}

// Logged and returned: every start failure reaches both the client and the log.
std::string fail(std::string message) {
  log_message(message);
  return message;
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
      return Failure{os_error_text(error)};
    }
    if (read == 0) break;
    hash.update(std::span<const std::uint8_t>(chunk.data(), read));
  }
  const Sha256Digest digest = hash.finish();
  if (!hash.valid()) return Failure{"the system's SHA-256 provider failed"};
  return to_hex(digest);
}

VerifiedCore::VerifiedCore(UniqueHandle file, std::wstring image_path)
    : file_(std::move(file)), image_path_(std::move(image_path)) {}

VerifiedCore::~VerifiedCore() {
  if (file_) unlock_whole_file(file_.get());
}

Result<VerifiedCore> open_verified_core(std::string_view path, std::string_view expected_digest) {
  // Sharing read access only: while we hold the file nobody can open it to
  // write, rename or delete it, so the file hashed is the file started.
  UniqueHandle file(CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return os_failure("Failed to open file: ", GetLastError());
  auto image_path = final_path(file.get());
  if (!image_path) return Failure{image_path.error()};

  if (!lock_whole_file(file.get())) return os_failure("Failed to lock file: ", GetLastError());
  // From here on the record unlocks before it closes, on every path.
  VerifiedCore core(std::move(file), std::move(image_path).value());

  auto digest = file_sha256_hex(core.file());
  if (!digest) return Failure{"Failed to calculate SHA256: " + digest.error()};
  if (digest.value() != expected_digest) return Failure{digest_mismatch_message(digest.value(), expected_digest)};
  return core;
}

Result<CoreProcess> create_core_process(const VerifiedCore& core, std::string_view path, std::string_view arg,
                                        std::string_view home_dir) {
  auto child_stdin = inheritable_std_handle(STD_INPUT_HANDLE);
  if (!child_stdin) return Failure{child_stdin.error()};
  auto child_stdout = inheritable_std_handle(STD_OUTPUT_HANDLE);
  if (!child_stdout) return Failure{child_stdout.error()};

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return Failure{os_error_text(GetLastError())};
  UniqueHandle stderr_read(read_end);
  const UniqueHandle child_stderr(write_end);
  // Only the write end goes to the child.
  if (!SetHandleInformation(stderr_read.get(), HANDLE_FLAG_INHERIT, 0)) return Failure{os_error_text(GetLastError())};

  std::wstring command_line = build_command_line(utf8_to_wide(path), utf8_to_wide(arg));
  std::wstring environment = core_environment(utf8_to_wide(home_dir));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_stdin.value().get();
  startup.hStdOutput = child_stdout.value().get();
  startup.hStdError = child_stderr.get();
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(core.image_path().c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &created))
    return Failure{os_error_text(GetLastError())};

  CoreProcess record;
  record.process.reset(created.hProcess);
  record.thread.reset(created.hThread);
  record.stderr_read = std::move(stderr_read);
  return record;  // our copies of the child's handles close here
}

UniqueHandle create_kill_on_close_job(HANDLE process) {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return {};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return {};
  if (!AssignProcessToJobObject(job.get(), process)) return {};
  return job;
}

void pump_core_stderr(UniqueHandle read_end) {
  std::array<char, kStderrBuffer> buffer;
  LineSplitter splitter;
  // Windows reads are never interrupted the way POSIX reads are, so there is
  // nothing to retry: a failure (a broken pipe once the core is gone) or a
  // zero-byte read ends the stream.
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(read_end.get(), buffer.data(), kStderrBuffer, &read, nullptr) || read == 0) break;
    for (std::string& line : splitter.feed(std::string_view(buffer.data(), read))) {
      if (utf8_error(line)) return;
      log_message(std::move(line));
    }
  }
  if (auto last = splitter.finish(); last && !utf8_error(*last)) log_message(std::move(*last));
}

bool is_existing_directory(std::string_view path) {
  // Opening (rather than reading attributes by name) follows links to their target.
  const UniqueHandle handle(CreateFileW(utf8_to_wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(handle.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string start_core(const StartParams& params) {
  if (auto failure = check_path(params.path)) return fail(*failure);
  if (auto failure = check_core_arg(params.arg)) return fail(*failure);
  if (auto failure = check_home_dir(params.home_dir, is_existing_directory)) return fail(*failure);

  auto verified = open_verified_core(params.path, expected_core_digest());
  if (!verified) return fail(verified.error());

  // Only a verified executable replaces the running core.
  stop_core();

  auto& slot = core_slot();
  std::unique_lock slot_lock(slot.mutex);
  auto created = create_core_process(verified.value(), params.path, params.arg, *params.home_dir);
  if (!created) {
    { auto release = std::move(verified).value(); }  // unlock and close the file before the slot
    slot_lock.unlock();
    return fail(created.error());
  }
  CoreProcess& record = created.value();
  record.job = create_kill_on_close_job(record.process.get());

  // A start that stored its core after our stop: its record goes, and its job
  // ends it.
  slot.core.reset();
  slot.core = std::move(record);

  try {
    std::thread(pump_core_stderr, std::move(slot.core->stderr_read)).detach();
  } catch (const std::system_error& error) {
    // The read end was dropped with the thread's arguments, so the core's
    // writes to standard error fail rather than block; the core runs on.
    log_message(std::string("Failed to start core stderr reader: ") + error.what());
  }
  start_core_watcher();

  { auto release = std::move(verified).value(); }
  slot_lock.unlock();
  return {};
}

}  // namespace helper
