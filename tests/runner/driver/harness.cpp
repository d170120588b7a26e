#include "harness.h"

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <sstream>

namespace harness {
namespace {

std::wstring EnvironmentPath(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD length = GetEnvironmentVariableW(name, buffer, 1024);
  if (length == 0 || length >= 1024) return {};
  std::wstring value(buffer, length);
  if (!value.empty() && value[0] == L'/') {  // a Unix path from CTest: Wine maps / to Z:
    for (wchar_t& c : value)
      if (c == L'/') c = L'\\';
    value = L"Z:" + value;
  }
  return value;
}

std::wstring QuoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(argument[i]);
  }
  quoted.push_back(L'"');
  return quoted;
}

std::wstring EnvironmentBlock(const EnvironmentChanges& changes) {
  std::vector<std::wstring> entries;
  if (const win32::UniqueEnvironmentStrings strings(GetEnvironmentStringsW()); strings) {
    for (const wchar_t* entry = strings.get(); *entry != L'\0'; entry += wcslen(entry) + 1)
      entries.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    std::erase_if(entries, [&](const std::wstring& entry) {
      size_t equals = entry.find(L'=', 1);
      return equals != std::wstring::npos && _wcsicmp(entry.substr(0, equals).c_str(), name.c_str()) == 0;
    });
    if (value) entries.push_back(name + L"=" + *value);
  }
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

int next_trace_number = 0;

}  // namespace

std::wstring RunnerFolder() { return EnvironmentPath(L"CORVIA_RUNNER_DIR"); }
std::wstring RunnerExecutable() { return RunnerFolder() + L"\\CorviaTasvel.exe"; }

std::wstring FreshWorkFolder(const std::wstring& name) {
  std::wstring base = EnvironmentPath(L"CORVIA_TEST_WORK_DIR");
  CreateDirectoryW(base.c_str(), nullptr);
  for (int attempt = 0;; ++attempt) {
    std::wstring folder = base + L"\\" + name + L"-" + std::to_wstring(GetTickCount64()) + L"-" +
                          std::to_wstring(attempt);
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
  }
}

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

RunnerProcess::RunnerProcess(Options options) {
  trace_file_ = options.trace_file;
  if (trace_file_.empty())
    trace_file_ = FreshWorkFolder(L"trace") + L"\\trace-" + std::to_wstring(++next_trace_number) + L".txt";
  options.environment.emplace(L"CORVIA_STANDIN_TRACE", trace_file_);

  std::wstring command_line = QuoteArgument(options.executable);
  for (const std::wstring& argument : options.arguments) command_line += L" " + QuoteArgument(argument);
  std::wstring environment = EnvironmentBlock(options.environment);
  std::wstring working_folder = options.working_folder.empty()
                                    ? options.executable.substr(0, options.executable.rfind(L'\\'))
                                    : options.working_folder;

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  win32::UniqueFile error_file;
  if (!options.stderr_file.empty()) {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    error_file.reset(CreateFileW(options.stderr_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  // Only a file that opened becomes standard output and error; a failed open
  // leaves the runner's own streams, and the test finds no file.
  if (error_file) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = error_file.get();
    startup.hStdError = error_file.get();
  }

  job_.reset(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  // A process that was never created is tried once more: under load Wine
  // now and then fails the creation itself. A runner that was created is
  // never started again, however it then fails.
  PROCESS_INFORMATION process{};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (CreateProcessW(options.executable.c_str(), command_line.data(), nullptr, nullptr,
                       static_cast<bool>(error_file), CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT,
                       environment.data(), working_folder.c_str(), &startup, &process)) {
      process_.reset(process.hProcess);
      const win32::UniqueHandle thread(process.hThread);
      AssignProcessToJobObject(job_.get(), process_.get());
      ResumeThread(thread.get());
      pid_ = process.dwProcessId;
      main_thread_id_ = process.dwThreadId;
      start_error_ = 0;
      break;
    }
    start_error_ = GetLastError();
    std::fprintf(stderr, "harness: CreateProcessW of %s failed with error %lu on attempt %d\n",
                 Narrow(options.executable).c_str(), static_cast<unsigned long>(start_error_), attempt);
    std::fflush(stderr);
    if (attempt == 1) Sleep(1000);
  }
}

RunnerProcess::~RunnerProcess() {
  // The job goes first: closing it ends the runner, whose end is then awaited.
  if (job_) TerminateJobObject(job_.get(), 99);
  job_.reset();
  if (process_) WaitForSingleObject(process_.get(), static_cast<DWORD>(kPatience.count()));
}

HWND RunnerProcess::WaitForWindow() {
  if (window_ != nullptr) return window_;
  Eventually([&] {
    for (HWND candidate : RunnerWindows()) {
      DWORD owner = 0;
      GetWindowThreadProcessId(candidate, &owner);
      if (owner == pid_) {
        window_ = candidate;
        return true;
      }
    }
    return false;
  });
  return window_;
}

bool RunnerProcess::WaitForTraceLine(const std::string& line) {
  return Eventually([&] {
    for (const std::string& traced : Trace())
      if (traced.rfind(line, 0) == 0) return true;
    return false;
  });
}

std::vector<std::string> RunnerProcess::Trace() const { return ReadLines(trace_file_); }

std::optional<DWORD> RunnerProcess::WaitForExit(std::chrono::milliseconds patience) {
  if (!process_) return std::nullopt;
  if (WaitForSingleObject(process_.get(), static_cast<DWORD>(patience.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process_.get(), &code);
  return code;
}

std::optional<DWORD> RunnerProcess::Close() {
  if (HWND window = WaitForWindow()) PostMessageW(window, WM_CLOSE, 0, 0);
  return WaitForExit();
}

std::string ReadFile(const std::wstring& path) {
  const win32::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {};
  std::string content;
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) content.append(buffer, read);
  return content;
}

std::vector<std::string> ReadLines(const std::wstring& path) {
  std::vector<std::string> lines;
  std::istringstream stream(ReadFile(path));
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& exact) {
  size_t count = 0;
  for (const std::string& line : lines) count += line == exact ? 1 : 0;
  return count;
}

std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> matching;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) matching.push_back(line);
  return matching;
}

std::string Field(const std::string& line, const std::string& key) {
  const std::string marker = " " + key + "=";
  size_t start = line.find(marker);
  if (start == std::string::npos) return "<absent>";
  start += marker.size();
  size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<HWND> RunnerWindows() {
  std::vector<HWND> windows;
  for (HWND window = nullptr; (window = FindWindowExW(nullptr, window, kWindowClass, kWindowTitle)) != nullptr;)
    windows.push_back(window);
  return windows;
}

HWND ViewOf(HWND top_level) { return FindWindowExW(top_level, nullptr, kViewClass, nullptr); }

void SetUserValue(const std::wstring& key, const std::wstring& name, DWORD type, const void* data, DWORD size) {
  win32::UniqueRegistryKey handle;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, handle.put(),
                      nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExW(handle.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
}

void DeleteUserValue(const std::wstring& key, const std::wstring& name) {
  win32::UniqueRegistryKey handle;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_SET_VALUE, handle.put()) != ERROR_SUCCESS) return;
  RegDeleteValueW(handle.get(), name.c_str());
}

bool UserValueExists(const std::wstring& key, const std::wstring& name) {
  return RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_ANY, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

bool CopyRunnerInto(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  const win32::UniqueFind search(FindFirstFileW((RunnerFolder() + L"\\*").c_str(), &entry));
  if (!search) return false;
  bool copied_all = true;
  do {
    std::wstring name = entry.cFileName;
    bool wanted = name == L"CorviaTasvel.exe" || (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".dll") == 0);
    if (!wanted) continue;
    copied_all &= CopyFileW((RunnerFolder() + L"\\" + name).c_str(), (folder + L"\\" + name).c_str(), FALSE) != 0;
  } while (FindNextFileW(search.get(), &entry));
  return copied_all;
}

void CloseDebugEventFile(const DEBUG_EVENT& event) {
  // Null when the system had no file to hand over.
  win32::UniqueHandle file;
  if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) file.reset(event.u.CreateProcessInfo.hFile);
  if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) file.reset(event.u.LoadDll.hFile);
}

bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

uint64_t UnixMillisecondsNow() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return (ticks - 116444736000000000ULL) / 10000;
}

}  // namespace harness
