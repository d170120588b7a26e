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

// An inheritable copy of one of our standard handles; none where we have none.
Result<win32::UniqueHandle> inheritable_std_handle(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return win32::UniqueHandle();
  win32::UniqueHandle copy;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), copy.put(), 0, TRUE, DUPLICATE_SAME_ACCESS))
    return Failure::last_os_error();
  return copy;
}

std::wstring core_environment(std::wstring_view safe_paths) {
  const win32::UniqueEnvironmentStrings strings(GetEnvironmentStringsW());
  return build_environment_block(split_environment_block(strings.get()), L"SAFE_PATHS", safe_paths);
}

}  // namespace

Result<void> check_protected_file(const std::wstring& path, std::string_view subject) {
  const std::string unreadable = "Failed to read the security of the " + std::string(subject) + ": ";
  const win32::UniqueFile file(CreateFileW(path.c_str(), READ_CONTROL,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
  if (!file) return Failure::last_os_error(unreadable);
  auto resolved = final_path_of(file.get());
  if (!resolved) return Failure{unreadable + resolved.error()};
  return check_protected_location(file.get(), *resolved, subject);
}

Result<void> check_own_location() {
  const auto path = own_executable_path();
  if (!path) return Failure::last_os_error("Failed to find the helper's own file: ");
  return check_protected_file(*path, "helper");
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

std::string core_size_message(std::uint64_t actual, const PinnedCore& pinned) {
  std::string message = "The size of the program requesting execution is " + std::to_string(actual) + " bytes. ";
  if (pinned.size != 0)
    return message + "The helper program only allows execution of applications of " + std::to_string(pinned.size) +
           " bytes.";
  return message + "The helper program only allows execution of applications of at most " +
         std::to_string(UNPINNED_CORE_SIZE_BOUND) + " bytes.";
}

namespace {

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
    return Failure::last_os_error("Failed to open file: ");
  if (tag.FileAttributes & kNotResident) return Failure{CORE_NOT_RESIDENT};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return Failure::last_os_error("Failed to open file: ");
  const auto actual = static_cast<std::uint64_t>(size.QuadPart);
  if (pinned.size != 0 ? actual != pinned.size : actual > UNPINNED_CORE_SIZE_BOUND)
    return Failure{core_size_message(actual, pinned)};
  return success();
}

}  // namespace

Result<VerifiedCore> open_verified_core(std::string_view path, const PinnedCore& pinned,
                                        bool require_protected_location, HANDLE client_token) {
  if (auto local = check_local_drive(path); !local) return std::move(local).failure();
  // Opened as the client: a file the user could not read is never opened,
  // locked or hashed by the helper, so the answer tells nothing of it.
  // Sharing read access only: while we hold the file nobody can open it to
  // write, rename or delete it, so the file hashed is the file started.
  auto opened = open_as_client(utf8_to_wide(path), client_token, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                               FILE_ATTRIBUTE_NORMAL);
  if (!opened) return Failure{"Failed to open file: " + opened.error()};
  win32::UniqueFile file = std::move(opened).value();
  auto resolved = final_path_of(file.get());
  if (!resolved) return Failure{"Failed to open file: " + resolved.error()};
  if (!is_on_local_volume(file.get(), *resolved)) return Failure{NOT_LOCAL_DRIVE};
  if (auto unread = check_unread_file(file.get(), pinned); !unread) return std::move(unread).failure();

  if (!lock_whole_file(file.get())) return Failure::last_os_error("Failed to lock file: ");
  // From here on the record unlocks before it closes, on every path.
  VerifiedCore core(std::move(file), without_verbatim_prefix(std::move(resolved).value()));

  // The digest pins the file, not what loads beside it: a genuine core copied
  // into a folder its user can write would load that user's DLLs as SYSTEM.
  // Judged before any byte is read.
  if (require_protected_location)
    if (auto protected_location = check_protected_location(core.file(), core.image_path(), "core"); !protected_location)
      return std::move(protected_location).failure();
  auto digest = file_sha256_hex(core.file());
  if (!digest) return Failure{"Failed to calculate SHA256: " + digest.error()};
  if (digest.value() != pinned.digest) return Failure{digest_mismatch_message(digest.value(), pinned.digest)};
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

// Mitigations that mingw's headers do not name yet: the process does not
// follow junctions that non-administrators made (RedirectionGuard), in the
// second word of the mitigation attribute.
constexpr DWORD64 kRedirectionTrustAlwaysOn = 0x1ull << 60;

// The attributes a core is created with. Each is applied where the platform
// knows it; what it does not know is left out rather than failing the start.
class CoreCreationAttributes {
 public:
  // `full_mitigations`: also ask for redirection trust and no remote images.
  CoreCreationAttributes(HANDLE job, HANDLE inherited_handles[], std::size_t inherited_count, bool full_mitigations) {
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
    // planted beside a copied core is not what a system name loads. A SYSTEM
    // core given a user's folder must not be led elsewhere by a junction
    // that user made, nor load an image from a share.
    full_mitigations_ = full_mitigations;
    if (full_mitigations_) {
      mitigations_[0] |= PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_NO_REMOTE_ALWAYS_ON;
      mitigations_[1] = kRedirectionTrustAlwaysOn;
      if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, mitigations_,
                                     sizeof mitigations_, nullptr, nullptr)) {
        full_mitigations_ = false;
        mitigations_[0] = kBasicMitigations;
        mitigations_[1] = 0;
      }
    }
    if (!full_mitigations_)
      UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, mitigations_,
                                sizeof mitigations_[0], nullptr, nullptr);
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
  // True when the list asks for every mitigation, not only the basic one.
  bool full_mitigations() const { return list_ != nullptr && full_mitigations_; }

 private:
  static constexpr DWORD kAttributeCount = 3;
  static constexpr DWORD64 kBasicMitigations = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  HANDLE job_ = nullptr;
  bool full_mitigations_ = false;
  DWORD64 mitigations_[2] = {kBasicMitigations, 0};
};

// Asked rather than assumed: a platform may accept the attribute and still
// create the process outside the job.
bool created_in_job(const CoreCreationAttributes& attributes, HANDLE job, HANDLE process) {
  BOOL in_job = FALSE;
  return attributes.places_in_job() && IsProcessInJob(process, job, &in_job) && in_job;
}

}  // namespace

void MitigationNotice::platform_lacks_them(ServiceLog& log) {
  if (!logged_.exchange(true)) log.append(MITIGATIONS_MISSING);
}

Result<CoreProcess> create_core_process(const VerifiedCore& core, std::wstring_view arg, std::wstring_view safe_paths,
                                        ServiceLog& log, MitigationNotice& notice) {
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

  // argv[0] is the path that was verified, not the text the client sent.
  const std::wstring command_line = build_command_line(core.image_path(), arg);
  std::wstring environment = core_environment(safe_paths);

  auto job = create_kill_on_close_job();
  HANDLE inherited[3];
  std::size_t inherited_count = 0;
  for (const HANDLE handle : {child_stdin.value().get(), child_stdout.value().get(), child_stderr.get()})
    if (handle != nullptr) inherited[inherited_count++] = handle;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_stdin.value().get();
  startup.StartupInfo.hStdOutput = child_stdout.value().get();
  startup.StartupInfo.hStdError = child_stderr.get();
  PROCESS_INFORMATION created{};
  const auto create = [&](const CoreCreationAttributes& attributes) {
    std::wstring mutable_command_line = command_line;
    startup.lpAttributeList = attributes.list();
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (attributes.list() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
    startup.StartupInfo.cb = attributes.list() != nullptr ? sizeof startup : sizeof(STARTUPINFOW);
    return CreateProcessW(core.image_path().c_str(), mutable_command_line.data(), nullptr, nullptr, TRUE, flags,
                          environment.data(), nullptr, &startup.StartupInfo, &created) != FALSE;
  };
  HANDLE job_handle = job ? job.value().get() : nullptr;
  auto attributes = std::make_unique<CoreCreationAttributes>(job_handle, inherited, inherited_count, true);
  bool lacking = !attributes->full_mitigations();
  bool started = create(*attributes);
  if (!started && attributes->full_mitigations()) {
    // A system that knows the attribute but not every policy in it refuses
    // the creation: once more with the policy it has always known.
    attributes = std::make_unique<CoreCreationAttributes>(job_handle, inherited, inherited_count, false);
    started = create(*attributes);
    lacking = started;
  }
  if (!started) return Failure::last_os_error();
  if (lacking) notice.platform_lacks_them(log);

  CoreProcess record;
  record.process.reset(created.hProcess);
  record.thread.reset(created.hThread);
  record.stderr_read = std::move(stderr_read);
  if (!job) {
    log.append("Core process runs without its kill-on-close job: " + job.error());
  } else if (created_in_job(*attributes, job.value().get(), record.process.get()) ||
             AssignProcessToJobObject(job.value().get(), record.process.get())) {
    record.job = std::move(job).value();
  } else {
    log.append("Core process runs without its kill-on-close job: " + os_error_text(GetLastError()));
  }
  return record;  // our copies of the child's handles close here
}

void pump_core_stderr(win32::UniqueHandle read_end, std::shared_ptr<ServiceLog> log, LogOwner owner) {
  std::array<char, kStderrBuffer> buffer;
  LineSplitter splitter;
  // Windows reads are never interrupted the way POSIX reads are, so there is
  // nothing to retry: a failure (a broken pipe once the core is gone) or a
  // zero-byte read ends the stream.
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(read_end.get(), buffer.data(), kStderrBuffer, &read, nullptr) || read == 0) break;
    for (std::string& line : splitter.feed(std::string_view(buffer.data(), read)))
      log->append(std::move(line), owner);
  }
  if (auto last = splitter.finish()) log->append(std::move(*last), owner);
}

}  // namespace helper
