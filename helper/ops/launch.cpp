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
#include "ops/protection.hpp"
#include "service/identity.hpp"
#include "service/windows/process_facts.hpp"
#include "rpc/crypto.hpp"

namespace helper {
namespace {

constexpr DWORD kHashChunk = 65536;
constexpr DWORD kStderrBuffer = 8192;

Failure os_failure(std::string prefix, DWORD code) { return Failure{std::move(prefix) + os_error_text(code)}; }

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

constexpr char kNotLocal[] = "path must be on a local drive";

// The system answers for a drive letter from its own table of drives,
// without reaching the server behind a mapped drive.
bool is_remote_drive(wchar_t letter) {
  const wchar_t root[] = {letter, L':', L'\\', L'\0'};
  return GetDriveTypeW(root) == DRIVE_REMOTE;
}

// Through the open handle, after every link and junction on the way: the
// file's volume is a local one. A share reached through a mapped drive or a
// link is refused, since the share modes and locks that pin the verified
// bytes are the server's to keep, not ours.
bool is_on_local_volume(HANDLE file, const std::wstring& resolved_path) {
  FILE_REMOTE_PROTOCOL_INFO remote{};
  if (GetFileInformationByHandleEx(file, FileRemoteProtocolInfo, &remote, sizeof remote)) return false;
  const std::string resolved = wide_to_utf8_lossy(resolved_path);
  if (const auto letter = drive_letter_of(resolved)) return !is_remote_drive(static_cast<wchar_t>(*letter));
  // \\?\UNC\... is remote; a volume without a drive letter is local.
  return resolved.rfind("\\\\?\\Volume{", 0) == 0;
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

std::optional<std::string> check_own_location() {
  const auto path = own_executable_path();
  if (!path) return "Failed to find the helper's own file: " + os_error_text(GetLastError());
  const UniqueHandle own(CreateFileW(path->c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
  if (!own) return "Failed to read the security of the helper: " + os_error_text(GetLastError());
  auto resolved = final_path(own.get());
  if (!resolved) return "Failed to read the security of the helper: " + resolved.error();
  return check_protected_location(own.get(), resolved.value(), "helper");
}

std::optional<std::string> check_local_drive(std::string_view path) {
  if (const auto letter = drive_letter_of(path); letter && is_remote_drive(static_cast<wchar_t>(*letter)))
    return kNotLocal;
  return std::nullopt;
}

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

namespace {

// A folder (given with its trailing separator), opened to read its security.
Result<UniqueHandle> open_folder(const std::wstring& folder) {
  UniqueHandle handle(CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return Failure{os_error_text(GetLastError())};
  return handle;
}

}  // namespace

std::optional<std::string> check_protected_location(HANDLE file, const std::wstring& resolved_path,
                                                    std::string_view subject) {
  const std::string what(subject);
  const auto refusal = [&](const std::string& who, const std::wstring& where) {
    return "The " + what + " or its folder can be changed by " + who +
           ", not only by SYSTEM, Administrators and TrustedInstaller: " + wide_to_utf8_lossy(where);
  };
  auto file_modifier = untrusted_modifier_of(file, ProtectedObject::File);
  if (!file_modifier) return "Failed to read the security of the " + what + ": " + file_modifier.error();
  if (file_modifier.value()) return refusal(*file_modifier.value(), resolved_path);
  const std::size_t separator = resolved_path.find_last_of(L'\\');
  if (separator == std::wstring::npos) return "Failed to read the security of the " + what + "'s folder: it is unknown";
  auto folder = open_folder(resolved_path.substr(0, separator + 1));
  if (!folder) return "Failed to read the security of the " + what + "'s folder: " + folder.error();
  auto folder_modifier = untrusted_modifier_of(folder.value().get(), ProtectedObject::Folder);
  if (!folder_modifier) return "Failed to read the security of the " + what + "'s folder: " + folder_modifier.error();
  if (folder_modifier.value()) return refusal(*folder_modifier.value(), resolved_path.substr(0, separator));
  return std::nullopt;
}

Result<VerifiedCore> open_verified_core(std::string_view path, std::string_view expected_digest,
                                        bool require_protected_location) {
  if (auto not_local = check_local_drive(path)) return Failure{*not_local};
  // Sharing read access only: while we hold the file nobody can open it to
  // write, rename or delete it, so the file hashed is the file started.
  UniqueHandle file(CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return os_failure("Failed to open file: ", GetLastError());
  auto image_path = final_path(file.get());
  if (!image_path) return Failure{image_path.error()};
  if (!is_on_local_volume(file.get(), image_path.value())) return Failure{kNotLocal};

  if (!lock_whole_file(file.get())) return os_failure("Failed to lock file: ", GetLastError());
  // From here on the record unlocks before it closes, on every path.
  VerifiedCore core(std::move(file), std::move(image_path).value());

  auto digest = file_sha256_hex(core.file());
  if (!digest) return Failure{"Failed to calculate SHA256: " + digest.error()};
  if (digest.value() != expected_digest) return Failure{digest_mismatch_message(digest.value(), expected_digest)};
  // The digest pins the file, not what loads beside it: a genuine core copied
  // into a folder its user can write would load that user's DLLs as SYSTEM.
  if (require_protected_location)
    if (auto refusal = check_protected_location(core.file(), core.image_path(), "core")) return Failure{*refusal};
  return core;
}

Result<UniqueHandle> create_kill_on_close_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return Failure{os_error_text(GetLastError())};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return Failure{os_error_text(GetLastError())};
  return job;
}

namespace {

// The attributes a core is created with. Each is applied where the platform
// knows it; what it does not know is left out rather than failing the start.
class CoreCreationAttributes {
 public:
  CoreCreationAttributes(HANDLE job, HANDLE inherited_handles[], std::size_t inherited_count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, kAttributeCount, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list_, kAttributeCount, 0, &size)) {
      list_ = nullptr;
      return;
    }
    // Created inside its job: neither the core nor a child it starts at once
    // can run a moment outside it.
    job_ = job;
    if (job_ != nullptr &&
        !UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof job_, nullptr, nullptr))
      job_ = nullptr;
    // DLLs resolve from System32 before the core's own folder, so a DLL
    // planted beside a copied core is not what a system name loads.
    UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, &mitigations_,
                              sizeof mitigations_, nullptr, nullptr);
    // Only the handles meant for the core are inherited, not every
    // inheritable handle of the service (such as another start's pipe).
    if (inherited_count != 0)
      UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_handles,
                                inherited_count * sizeof(HANDLE), nullptr, nullptr);
  }
  ~CoreCreationAttributes() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  CoreCreationAttributes(const CoreCreationAttributes&) = delete;
  CoreCreationAttributes& operator=(const CoreCreationAttributes&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }
  // True when the process is created inside the job.
  bool places_in_job() const { return job_ != nullptr; }

 private:
  static constexpr DWORD kAttributeCount = 3;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  HANDLE job_ = nullptr;
  DWORD64 mitigations_ = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON;
};

// Asked rather than assumed: a platform may accept the attribute and still
// create the process outside the job.
bool created_in_job(const CoreCreationAttributes& attributes, HANDLE job, HANDLE process) {
  BOOL in_job = FALSE;
  return attributes.places_in_job() && IsProcessInJob(process, job, &in_job) && in_job;
}

}  // namespace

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

  auto job = create_kill_on_close_job();
  HANDLE inherited[3];
  std::size_t inherited_count = 0;
  for (const HANDLE handle : {child_stdin.value().get(), child_stdout.value().get(), child_stderr.get()})
    if (handle != nullptr) inherited[inherited_count++] = handle;
  const CoreCreationAttributes attributes(job ? job.value().get() : nullptr, inherited, inherited_count);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_stdin.value().get();
  startup.StartupInfo.hStdOutput = child_stdout.value().get();
  startup.StartupInfo.hStdError = child_stderr.get();
  startup.lpAttributeList = attributes.list();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (attributes.list() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  else startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(core.image_path().c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      environment.data(), nullptr, &startup.StartupInfo, &created))
    return Failure{os_error_text(GetLastError())};

  CoreProcess record;
  record.process.reset(created.hProcess);
  record.thread.reset(created.hThread);
  record.stderr_read = std::move(stderr_read);
  if (!job) {
    log_message("Core process runs without its kill-on-close job: " + job.error());
  } else if (created_in_job(attributes, job.value().get(), record.process.get()) ||
             AssignProcessToJobObject(job.value().get(), record.process.get())) {
    record.job = std::move(job).value();
  } else {
    log_message("Core process runs without its kill-on-close job: " + os_error_text(GetLastError()));
  }
  return record;  // our copies of the child's handles close here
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

std::optional<std::string> probe_home_dir(std::string_view path) {
  // The drive is asked before anything is opened: opening a folder on a
  // share would authenticate to its server as this machine.
  if (auto not_local = check_local_drive(path)) return not_local;
  // Opening (rather than reading attributes by name) follows links to their target.
  const UniqueHandle handle(CreateFileW(utf8_to_wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle || !GetFileInformationByHandle(handle.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return HOME_DIR_MISSING;
  auto resolved = final_path(handle.get());
  if (!resolved || !is_on_local_volume(handle.get(), resolved.value())) return kNotLocal;
  return std::nullopt;
}

std::string start_core(const StartParams& params) {
  if (auto failure = check_path(params.path)) return fail(*failure);
  if (auto failure = check_core_arg(params.arg)) return fail(*failure);
  if (!is_port_number(params.arg))
    if (auto failure = check_local_drive(params.arg)) return fail(*failure);
  if (auto failure = check_home_dir(params.home_dir, probe_home_dir)) return fail(*failure);

  auto verified = open_verified_core(params.path, expected_core_digest(), !is_dev_mode());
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
