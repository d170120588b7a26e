#include "core/launch.hpp"

#include <array>
#include <vector>

#include "common/environment.hpp"
#include "common/grow_buffer.hpp"
#include "common/hex.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "core/checks.hpp"
#include "core/command_line.hpp"
#include "core/line_splitter.hpp"
#include "core/protection.hpp"
#include "protocol/crypto.hpp"

namespace helper {
namespace {

constexpr DWORD kHashChunk = 65536;
constexpr DWORD kStderrBuffer = 8192;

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
  auto path = read_growing<wchar_t>([file](wchar_t* data, std::size_t capacity) -> std::size_t {
    return GetFinalPathNameByHandleW(file, data, static_cast<DWORD>(capacity), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
  if (!path) return Failure::last_os_error("Failed to open file: ");
  return std::move(*path);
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
Result<win32::UniqueHandle> inheritable_std_handle(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return win32::UniqueHandle();
  win32::UniqueHandle copy;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), copy.put(), 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Failure::last_os_error();
  return copy;
}

std::wstring core_environment(std::wstring_view home_dir) {
  const win32::UniqueEnvironmentStrings strings(GetEnvironmentStringsW());
  return build_environment_block(split_environment_block(strings.get()), L"SAFE_PATHS", home_dir);
}

}  // namespace

Result<void> check_protected_file(const std::wstring& path, std::string_view subject) {
  const std::string unreadable = "Failed to read the security of the " + std::string(subject) + ": ";
  const win32::UniqueFile file(CreateFileW(path.c_str(), READ_CONTROL,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
  if (!file) return Failure::last_os_error(unreadable);
  auto resolved = final_path(file.get());
  if (!resolved) return Failure{unreadable + resolved.error()};
  return check_protected_location(file.get(), *resolved, subject);
}

Result<void> check_own_location() {
  const auto path = own_executable_path();
  if (!path) return Failure::last_os_error("Failed to find the helper's own file: ");
  return check_protected_file(*path, "helper");
}

Result<void> check_local_drive(std::string_view path) {
  if (const auto letter = drive_letter_of(path); letter && is_remote_drive(static_cast<wchar_t>(*letter)))
    return Failure{kNotLocal};
  return success();
}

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

VerifiedCore::VerifiedCore(win32::UniqueFile file, std::wstring image_path)
    : file_(std::move(file)), image_path_(std::move(image_path)) {}

VerifiedCore::~VerifiedCore() {
  if (file_) unlock_whole_file(file_.get());
}

namespace {

// A folder (given with its trailing separator), opened to read its security.
Result<win32::UniqueFile> open_folder(const std::wstring& folder) {
  win32::UniqueFile handle(CreateFileW(folder.c_str(), READ_CONTROL,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return Failure::last_os_error();
  return handle;
}

}  // namespace

Result<void> check_protected_location(HANDLE file, const std::wstring& resolved_path, std::string_view subject) {
  const std::string what(subject);
  const auto refusal = [&](const std::string& who, const std::wstring& where) {
    return Failure{"The " + what + " or its folder can be changed by " + who +
                   ", not only by SYSTEM, Administrators and TrustedInstaller: " + wide_to_utf8_lossy(where)};
  };
  const auto unreadable = [&](std::string_view whose, const std::string& why) {
    return Failure{"Failed to read the security of the " + what + std::string(whose) + ": " + why};
  };
  auto file_modifier = untrusted_modifier_of(file, ProtectedObject::File);
  if (!file_modifier) return unreadable("", file_modifier.error());
  if (*file_modifier) return refusal(**file_modifier, resolved_path);
  const std::size_t separator = resolved_path.find_last_of(L'\\');
  if (separator == std::wstring::npos) return unreadable("'s folder", "it is unknown");
  auto folder = open_folder(resolved_path.substr(0, separator + 1));
  if (!folder) return unreadable("'s folder", folder.error());
  auto folder_modifier = untrusted_modifier_of(folder->get(), ProtectedObject::Folder);
  if (!folder_modifier) return unreadable("'s folder", folder_modifier.error());
  if (*folder_modifier) return refusal(**folder_modifier, resolved_path.substr(0, separator));
  return success();
}

Result<VerifiedCore> open_verified_core(std::string_view path, std::string_view expected_digest,
                                        bool require_protected_location) {
  if (auto local = check_local_drive(path); !local) return std::move(local).failure();
  // Sharing read access only: while we hold the file nobody can open it to
  // write, rename or delete it, so the file hashed is the file started.
  win32::UniqueFile file(CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Failure::last_os_error("Failed to open file: ");
  auto image_path = final_path(file.get());
  if (!image_path) return std::move(image_path).failure();
  if (!is_on_local_volume(file.get(), *image_path)) return Failure{kNotLocal};

  if (!lock_whole_file(file.get())) return Failure::last_os_error("Failed to lock file: ");
  // From here on the record unlocks before it closes, on every path.
  VerifiedCore core(std::move(file), std::move(image_path).value());

  auto digest = file_sha256_hex(core.file());
  if (!digest) return Failure{"Failed to calculate SHA256: " + digest.error()};
  if (digest.value() != expected_digest) return Failure{digest_mismatch_message(digest.value(), expected_digest)};
  // The digest pins the file, not what loads beside it: a genuine core copied
  // into a folder its user can write would load that user's DLLs as SYSTEM.
  if (require_protected_location)
    if (auto protected_location = check_protected_location(core.file(), core.image_path(), "core"); !protected_location)
      return std::move(protected_location).failure();
  return core;
}

Result<win32::UniqueHandle> create_kill_on_close_job() {
  win32::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return Failure::last_os_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return Failure::last_os_error();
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
                                        std::string_view home_dir, ServiceLog& log) {
  auto child_stdin = inheritable_std_handle(STD_INPUT_HANDLE);
  if (!child_stdin) return std::move(child_stdin).failure();
  auto child_stdout = inheritable_std_handle(STD_OUTPUT_HANDLE);
  if (!child_stdout) return std::move(child_stdout).failure();

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win32::UniqueHandle stderr_read;
  win32::UniqueHandle child_stderr;
  if (!CreatePipe(stderr_read.put(), child_stderr.put(), &inheritable, 0)) return Failure::last_os_error();
  // Only the write end goes to the child.
  if (!SetHandleInformation(stderr_read.get(), HANDLE_FLAG_INHERIT, 0)) return Failure::last_os_error();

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
    return Failure::last_os_error();

  CoreProcess record;
  record.process.reset(created.hProcess);
  record.thread.reset(created.hThread);
  record.stderr_read = std::move(stderr_read);
  if (!job) {
    log.append("Core process runs without its kill-on-close job: " + job.error());
  } else if (created_in_job(attributes, job.value().get(), record.process.get()) ||
             AssignProcessToJobObject(job.value().get(), record.process.get())) {
    record.job = std::move(job).value();
  } else {
    log.append("Core process runs without its kill-on-close job: " + os_error_text(GetLastError()));
  }
  return record;  // our copies of the child's handles close here
}

void pump_core_stderr(win32::UniqueHandle read_end, std::shared_ptr<ServiceLog> log) {
  std::array<char, kStderrBuffer> buffer;
  LineSplitter splitter;
  // Windows reads are never interrupted the way POSIX reads are, so there is
  // nothing to retry: a failure (a broken pipe once the core is gone) or a
  // zero-byte read ends the stream.
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(read_end.get(), buffer.data(), kStderrBuffer, &read, nullptr) || read == 0) break;
    for (std::string& line : splitter.feed(std::string_view(buffer.data(), read))) {
      if (!check_utf8(line)) return;
      log->append(std::move(line));
    }
  }
  if (auto last = splitter.finish(); last && check_utf8(*last)) log->append(std::move(*last));
}

Result<void> probe_home_dir(std::string_view path) {
  // The drive is asked before anything is opened: opening a folder on a
  // share would authenticate to its server as this machine.
  if (auto local = check_local_drive(path); !local) return local;
  // Opening (rather than reading attributes by name) follows links to their target.
  const win32::UniqueFile handle(CreateFileW(utf8_to_wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle || !GetFileInformationByHandle(handle.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return Failure{HOME_DIR_MISSING};
  auto resolved = final_path(handle.get());
  if (!resolved || !is_on_local_volume(handle.get(), *resolved)) return Failure{kNotLocal};
  return success();
}

}  // namespace helper
