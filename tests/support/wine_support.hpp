#pragma once
// Helpers for the tests that start real processes under Wine.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "core/service_log.hpp"
#include "win32/owners.hpp"

namespace wine_test {

using win32::UniqueFile;
using win32::UniqueHandle;

// Bound on every wait for something another process does. Generous: the
// machine may be busy; a healthy run never comes near it.
inline constexpr DWORD kPatienceMs = 30000;

// A build path, as the Windows program sees it (Wine maps / to Z:).
inline std::string windows_path(std::string path) {
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

#ifdef CORVIA_TESTCORE_EXE
inline std::string testcore_path() { return windows_path(CORVIA_TESTCORE_EXE); }
#endif

inline std::wstring wide(const std::string& text) { return helper::utf8_to_wide(text); }

// A fresh folder under the temporary directory, removed with its files.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    path_ = helper::wide_to_utf8_lossy(std::wstring_view(temp, length)) + "wine-test-" +
            std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
    CreateDirectoryW(wide(path_).c_str(), nullptr);
  }
  ~TempDir() { remove_tree(wide(path_)); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  static void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    const win32::UniqueFind search(FindFirstFileW((dir + L"\\*").c_str(), &found));
    if (search) {
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring full = dir + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          remove_tree(full);
        else
          DeleteFileW(full.c_str());
      } while (FindNextFileW(search.get(), &found));
    }
    RemoveDirectoryW(dir.c_str());
  }
  std::string path_;
};

inline bool write_file(const std::string& path, const std::string& content) {
  const UniqueFile file(CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  return file && WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
         written == content.size();
}

inline std::optional<std::string> read_file(const std::string& path) {
  const UniqueFile file(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return std::nullopt;
  std::string content;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) content.append(buffer, read);
  return content;
}

// Waits (bounded) for a condition that another process or thread brings about.
template <class Condition>
bool eventually(Condition condition) {
  for (DWORD waited = 0; waited < kPatienceMs; waited += 20) {
    if (condition()) return true;
    Sleep(20);
  }
  return condition();
}

// The facts a test core writes with its "report" command.
using Report = std::map<std::string, std::string>;

inline std::optional<Report> await_report(const std::string& path) {
  std::optional<std::string> content;
  if (!eventually([&] { return (content = read_file(path)).has_value(); })) return std::nullopt;
  Report report;
  std::size_t start = 0;
  while (start < content->size()) {
    std::size_t end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    const std::string line = content->substr(start, end - start);
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return report;
}

inline UniqueHandle open_process(DWORD pid) {
  return UniqueHandle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
}

inline bool has_ended(HANDLE process, DWORD wait_ms = 0) { return WaitForSingleObject(process, wait_ms) == WAIT_OBJECT_0; }

inline DWORD exit_code_of(HANDLE process) {
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return code;
}

// Ids of the running processes whose image file name is `exe_name`, letter
// case ignored.
inline std::vector<DWORD> processes_named(const std::wstring& exe_name) {
  std::vector<DWORD> found;
  const UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    if (helper::equal_ascii_case_insensitive(std::wstring_view(entry.szExeFile), std::wstring_view(exe_name)))
      found.push_back(entry.th32ProcessID);
  return found;
}

// How many threads a process has, 0 when it is not found.
inline unsigned thread_count(DWORD pid) {
  const UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    if (entry.th32ProcessID == pid) return entry.cntThreads;
  return 0;
}

// How many handles a process holds, counted in the system's handle table
// (SystemExtendedHandleInformation): Wine answers GetProcessHandleCount with
// 0. A live process always holds some, so a count of 0 means the counting
// failed and gives nothing, never a figure a leak check could pass on.
inline std::optional<DWORD> handle_count(DWORD process_id) {
  struct Entry {
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle_value;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG handle_attributes;
    ULONG reserved;
  };
  using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return std::nullopt;
  constexpr ULONG kSystemExtendedHandleInformation = 64;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<unsigned char> buffer(1 << 20);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch) {
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 65536));
      continue;
    }
    if (status != 0) return std::nullopt;
    const auto count = *reinterpret_cast<const ULONG_PTR*>(buffer.data());
    const auto* entries = reinterpret_cast<const Entry*>(buffer.data() + 2 * sizeof(ULONG_PTR));
    DWORD owned = 0;
    for (ULONG_PTR i = 0; i < count; ++i)
      if (entries[i].process_id == process_id) ++owned;
    if (owned == 0) return std::nullopt;
    return owned;
  }
  return std::nullopt;
}

// A job that ends every process in it when the last handle to it closes:
// what a test starts stays inside the test even when it fails half-way.
inline UniqueHandle kill_on_close_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
  return job;
}

// Marks the service log so a test can read only what came after.
class LogMark {
 public:
  explicit LogMark(helper::ServiceLog& log) : log_(log), marker_("-- test mark " + std::to_string(next()) + " --") {
    log_.append(marker_);
  }
  std::vector<std::string> entries_since() const {
    const auto all = log_.snapshot();
    std::vector<std::string> after;
    bool seen = false;
    for (const auto& entry : all) {
      if (seen) after.push_back(entry);
      if (entry == marker_) seen = true;
    }
    return after;
  }

 private:
  static int next() {
    static std::atomic<int> counter{0};
    return counter++;
  }
  helper::ServiceLog& log_;
  std::string marker_;
};

}  // namespace wine_test
