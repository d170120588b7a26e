#include "core/client_files.hpp"

#include <windows.h>
#include <sddl.h>
#include <userenv.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/environment.hpp"
#include "common/grow_buffer.hpp"
#include "common/process_end.hpp"
#include "common/text.hpp"
#include "core/protection.hpp"

namespace helper {
namespace {

// An open that waits on an oplock waits for its holder to release it, and
// the system gives the holder up to its break timeout (35 s) before it
// breaks the lock itself; a start does not wait that long.
constexpr DWORD kOpenPatienceMs = 10000;
// How long a cancelled open is given to come back.
constexpr DWORD kCancelPatienceMs = 2000;

// How long a thread that opened a file waits for the next open before it
// ends: the opens of one start come within milliseconds of each other and
// share it (under Wine a thread's start and end cost more than the open),
// while an idle helper keeps none.
constexpr std::chrono::milliseconds kOpenerLinger{500};

// A thread that performs opens; its handle is what a caller cancels.
struct Opener {
  win32::UniqueHandle thread;
};

// One open, shared by the caller and the thread that performs it: whoever
// comes last closes what was opened.
struct OpenRequest {
  std::wstring path;
  win32::UniqueHandle token;  // the thread's own copy: the caller's may close
  DWORD access = 0;
  DWORD share = 0;
  DWORD flags = 0;

  std::mutex mutex;
  std::condition_variable finished;
  // The thread on this open, from when it takes it until it is done.
  std::shared_ptr<Opener> runner;
  bool done = false;
  bool abandoned = false;
  win32::UniqueFile file;
  DWORD error = 0;
};

// What an opener did with one request: nothing for one abandoned before it
// began.
struct Opened {
  bool ran = false;
  win32::UniqueFile file;
  DWORD error = 0;
};

Opened perform(OpenRequest& request, const std::shared_ptr<Opener>& self) {
  {
    const std::lock_guard lock(request.mutex);
    if (request.abandoned) return {};
    request.runner = self;
  }
  Opened opened{true};
  if (!SetThreadToken(nullptr, request.token.get())) {
    opened.error = GetLastError();
  } else {
    opened.file.reset(CreateFileW(request.path.c_str(), request.access, request.share, nullptr, OPEN_EXISTING,
                                  request.flags, nullptr));
    opened.error = GetLastError();
    // A thread that stayed the client would be no worse off than ending, but
    // nothing here may go on as the client by mistake.
    if (!RevertToSelf()) end_this_process(1);
  }
  return opened;
}

void publish(OpenRequest& request, Opened& opened) {
  if (!opened.ran) return;
  {
    const std::lock_guard lock(request.mutex);
    request.done = true;
    request.runner.reset();
    if (request.abandoned) return;  // the file closes with `opened`
    request.file = std::move(opened.file);
    request.error = opened.error;
  }
  request.finished.notify_all();
}

// The threads that perform opens. Every open that finds no idle thread gets
// a new one, so that none waits behind an open stuck on an oplock.
class Openers {
 public:
  Result<void> submit(std::shared_ptr<OpenRequest> request) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(request));
    if (idle_ >= queue_.size()) {
      lock.unlock();
      work_.notify_one();
      return success();
    }
    auto opener = std::make_shared<Opener>();
    auto* parameter = new Started{this, opener};
    opener->thread.reset(CreateThread(nullptr, 0, run, parameter, CREATE_SUSPENDED, nullptr));
    if (!opener->thread) {
      const DWORD error = GetLastError();
      delete parameter;
      queue_.pop_back();
      return Failure::os_error(error);
    }
    ResumeThread(opener->thread.get());
    return success();
  }

 private:
  struct Started {
    Openers* openers;
    std::shared_ptr<Opener> self;
  };

  static DWORD WINAPI run(void* parameter) {
    const std::unique_ptr<Started> started(static_cast<Started*>(parameter));
    started->openers->serve(started->self);
    return 0;
  }

  void serve(const std::shared_ptr<Opener>& self) {
    std::unique_lock lock(mutex_);
    ++idle_;
    for (;;) {
      if (!work_.wait_for(lock, kOpenerLinger, [this] { return !queue_.empty(); })) {
        --idle_;
        return;
      }
      --idle_;
      std::shared_ptr<OpenRequest> request = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Opened opened = perform(*request, self);
      lock.lock();
      // Idle again before the caller learns that its open is done, so that
      // the caller's next open finds this thread.
      ++idle_;
      publish(*request, opened);
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<OpenRequest>> queue_;
  std::size_t idle_ = 0;
};

// Never destroyed: an opener may outlive the caller at the process's end.
Openers& openers() {
  static Openers* const all = new Openers;
  return *all;
}

Result<std::vector<BYTE>> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  constexpr char kReading[] = "reading the client's token";
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return Failure::last_os_error(kReading);
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, kind, buffer.data(), size, &size)) return Failure::last_os_error(kReading);
  return buffer;
}

std::string sid_string(PSID sid) {
  win32::UniqueLocal<wchar_t> text;
  if (!ConvertSidToStringSidW(sid, text.put())) return {};
  return wide_to_utf8_lossy(text.get());
}

void add_sid(TokenSids& sids, PSID sid, DWORD attributes) {
  std::string text = sid_string(sid);
  if (text.empty()) return;
  if (attributes & SE_GROUP_USE_FOR_DENY_ONLY) sids.deny_only.push_back(std::move(text));
  else if (attributes & SE_GROUP_ENABLED) sids.enabled.push_back(std::move(text));
}

// The user and groups the system's access check would match for the token.
Result<TokenSids> token_sids(HANDLE token) {
  auto user = token_information(token, TokenUser);
  if (!user) return std::move(user).failure();
  auto groups = token_information(token, TokenGroups);
  if (!groups) return std::move(groups).failure();
  TokenSids sids;
  const auto& token_user = *reinterpret_cast<const TOKEN_USER*>(user->data());
  // The user counts as enabled unless the token marks it deny-only.
  add_sid(sids, token_user.User.Sid, token_user.User.Attributes | SE_GROUP_ENABLED);
  const auto& token_groups = *reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
  for (DWORD i = 0; i < token_groups.GroupCount; ++i)
    add_sid(sids, token_groups.Groups[i].Sid, token_groups.Groups[i].Attributes);
  return sids;
}

// A place's final path, so that it compares with the final paths of what
// clients name; the text itself where it cannot be opened.
std::string resolved_place(const std::wstring& place) {
  if (place.empty()) return {};
  const win32::UniqueFile handle(CreateFileW(place.c_str(), FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle)
    if (auto resolved = final_path_of(handle.get()))
      return wide_to_utf8_lossy(without_verbatim_prefix(std::move(resolved).value()));
  return wide_to_utf8_lossy(place);
}

std::wstring system_root() {
  wchar_t buffer[MAX_PATH + 1];
  const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  return std::wstring(buffer, length);
}

// A folder name from a call that reports the size it needs (in characters,
// with the terminating NUL) when its buffer is too small.
template <class Read>
std::wstring read_folder_name(Read read) {
  DWORD size = 0;
  read(nullptr, &size);
  if (size == 0) return {};
  std::wstring name(size, L'\0');
  if (!read(name.data(), &size)) return {};
  name.resize(wcsnlen(name.c_str(), name.size()));
  return name;
}

// The system answers for a drive letter from its own table of drives,
// without reaching the server behind a mapped drive.
bool is_remote_drive(wchar_t letter) {
  const wchar_t root[] = {letter, L':', L'\\', L'\0'};
  return GetDriveTypeW(root) == DRIVE_REMOTE;
}

}  // namespace

Result<void> check_local_drive(std::string_view path) {
  if (const auto letter = drive_letter_of(path); letter && is_remote_drive(static_cast<wchar_t>(*letter)))
    return Failure{NOT_LOCAL_DRIVE};
  return success();
}

Result<win32::UniqueFile> open_as_client(const std::wstring& path, HANDLE client_token, DWORD access, DWORD share,
                                         DWORD flags) {
  auto request = std::make_shared<OpenRequest>();
  request->path = path;
  request->access = access;
  request->share = share;
  request->flags = flags;
  if (!DuplicateHandle(GetCurrentProcess(), client_token, GetCurrentProcess(), request->token.put(), 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return Failure::last_os_error();
  if (auto submitted = openers().submit(request); !submitted) return std::move(submitted).failure();

  std::unique_lock lock(request->mutex);
  const auto is_done = [&request] { return request->done; };
  if (!request->finished.wait_for(lock, std::chrono::milliseconds(kOpenPatienceMs), is_done)) {
    // Under the lock the runner cannot move on to another open: only this
    // one is cancelled.
    if (request->runner) CancelSynchronousIo(request->runner->thread.get());
    request->finished.wait_for(lock, std::chrono::milliseconds(kCancelPatienceMs), is_done);
  }
  if (!request->done) {
    request->abandoned = true;
    return Failure::os_error(ERROR_TIMEOUT);
  }
  if (!request->file) return Failure::os_error(request->error);
  return std::move(request->file);
}

Result<std::wstring> final_path_of(HANDLE handle) {
  auto path = read_growing<wchar_t>([handle](wchar_t* data, std::size_t capacity) -> std::size_t {
    return GetFinalPathNameByHandleW(handle, data, static_cast<DWORD>(capacity), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
  if (!path) return Failure::last_os_error();
  return std::move(*path);
}

std::wstring without_verbatim_prefix(std::wstring path) {
  // "\\?\X:\" only: "\\?\UNC\" and "\\?\Volume{...}" have no shorter form.
  if (path.size() >= 6 && path.compare(0, 4, L"\\\\?\\") == 0 && iswalpha(path[4]) && path[5] == L':')
    path.erase(0, 4);
  return path;
}

bool is_on_local_volume(HANDLE handle, const std::wstring& resolved_path) {
  FILE_REMOTE_PROTOCOL_INFO remote{};
  if (GetFileInformationByHandleEx(handle, FileRemoteProtocolInfo, &remote, sizeof remote)) return false;
  const std::string resolved = wide_to_utf8_lossy(resolved_path);
  if (const auto letter = drive_letter_of(resolved)) return !is_remote_drive(static_cast<wchar_t>(*letter));
  // \\?\UNC\... is remote; a volume without a drive letter is local.
  return resolved.rfind("\\\\?\\Volume{", 0) == 0;
}

Result<HeldFolder> hold_client_folder(std::string_view path, HANDLE client_token, std::string_view subject,
                                      const ProtectedPlaces& places) {
  const std::string what(subject);
  // The drive is asked before anything is opened: opening a folder on a
  // share would authenticate to its server as this machine.
  if (auto local = check_local_drive(path); !local) return std::move(local).failure();
  // Without delete sharing: while held, the folder can be neither renamed nor
  // removed, so no junction can take its place. The system weighs sharing
  // only for an open with data rights, hence listing and traversal beside
  // what is read here. Backup semantics open a folder at all; the reparse
  // flag stops at a link instead of following it.
  auto opened = open_as_client(utf8_to_wide(path), client_token,
                               FILE_LIST_DIRECTORY | FILE_TRAVERSE | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  // What the user cannot open reads as missing: the answer tells nothing of
  // places the user cannot see.
  if (!opened) return Failure{what + " is not an existing directory"};
  HeldFolder held{std::move(opened).value(), {}};

  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(held.handle.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return Failure{what + " is not an existing directory"};
  // The link itself, whatever it points at (a link to a folder need not say
  // it is one).
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Failure{what + " must not be a link or junction"};
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Failure{what + " is not an existing directory"};

  auto resolved = final_path_of(held.handle.get());
  if (!resolved || !is_on_local_volume(held.handle.get(), *resolved)) return Failure{NOT_LOCAL_DRIVE};
  held.final_path = without_verbatim_prefix(std::move(resolved).value());
  if (auto place = check_folder_place(wide_to_utf8_lossy(held.final_path), subject, places); !place)
    return std::move(place).failure();

  const auto not_writable = Failure{what + " is not writable by the requesting user"};
  auto facts = read_security_facts(held.handle.get());
  if (!facts) return not_writable;
  auto sids = token_sids(client_token);
  if (!sids || !grants(*facts, *sids, FOLDER_WRITE_RIGHTS)) return not_writable;
  return held;
}

ProtectedPlaces protected_places(HANDLE client_token) {
  ProtectedPlaces places;
  places.system_root = resolved_place(system_root());
  for (const wchar_t* name : {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432"})
    if (auto folder = environment_variable(name); folder && !folder->empty())
      places.program_files.push_back(resolved_place(*folder));
  places.profiles_root = resolved_place(read_folder_name(GetProfilesDirectoryW));
  places.own_profile = resolved_place(
      read_folder_name([client_token](wchar_t* data, DWORD* size) { return GetUserProfileDirectoryW(client_token, data, size); }));
  return places;
}

}  // namespace helper
