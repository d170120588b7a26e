// A stand-in for the proxy core, used only by tests and benchmarks.
//
// Started by the helper it reads its script from "testcore.txt" in the folder
// named by SAFE_PATHS; without one it waits (at most 5 minutes) and exits 0.
// Script lines, run in order:
//   stderr TEXT    write TEXT to standard error; escapes \r \n \\ \xHH
//   sleep MS       sleep MS milliseconds
//   child          start a copy of this program as a child that only waits
//   report NAME    write facts about this process to SAFE_PATHS\NAME
//   exit CODE      exit with CODE (decimal, or hexadecimal after 0x)
//   crash          die of an access violation
//   wait           wait (at most 5 minutes), then exit 0
//   probe_stderr   write "probe" lines to standard error every 50 ms until a
//                  write fails (the reader closed the pipe) or 20 s pass;
//                  the report then says stderr_closed=1 or 0
// A child started by "child" gets the argument --child; the helper can never
// pass it, since a core argument must not start with a minus sign.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "win32/owners.hpp"

namespace {

constexpr DWORD kLongestWait = 5 * 60 * 1000;

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::wstring environment_value(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length);
  return value;
}

std::wstring own_path() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

DWORD parent_pid() {
  const win32::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  return parent;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char kind = text[++i];
    if (kind == 'r') {
      out.push_back('\r');
    } else if (kind == 'n') {
      out.push_back('\n');
    } else if (kind == 'x' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(kind);
    }
  }
  return out;
}

bool write_stderr(const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) !=
         FALSE;
}

bool stderr_closed_by_reader() {
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (!write_stderr("probe\n")) return true;
    Sleep(50);
  }
  return false;
}

// Written to a temporary name first, so a reader never sees half a report.
void write_report(const std::wstring& home, const std::string& name, DWORD child, bool stderr_closed) {
  std::ostringstream report;
  report << "pid=" << GetCurrentProcessId() << "\n"
         << "parent_pid=" << parent_pid() << "\n"
         << "child_pid=" << child << "\n"
         << "image=" << narrow(own_path()) << "\n"
         << "command_line=" << narrow(GetCommandLineW()) << "\n"
         << "safe_paths=" << narrow(environment_value(L"SAFE_PATHS")) << "\n"
         << "stderr_closed=" << (stderr_closed ? 1 : 0) << "\n";
  const std::wstring target = home + L"\\" + widen(name);
  const std::wstring partial = target + L".partial";
  {
    std::ofstream file(std::filesystem::path(partial), std::ios::binary);
    file << report.str();
  }
  MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// The child holds none of our handles, our standard error pipe least of all.
DWORD start_child() {
  std::wstring command_line = L"\"" + own_path() + L"\" --child";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!CreateProcessW(own_path().c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &created))
    return 0;
  const win32::UniqueHandle thread(created.hThread), process(created.hProcess);
  return created.dwProcessId;
}

LONG WINAPI end_with_exception_code(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

[[noreturn]] void crash() {
  // No debugger, no dialog: the process just ends with the exception's code.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(end_with_exception_code);
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  std::abort();
}

int run_script(const std::wstring& home) {
  std::ifstream script(std::filesystem::path(home + L"\\testcore.txt"), std::ios::binary);
  if (!script) {
    Sleep(kLongestWait);
    return 0;
  }
  DWORD child = 0;
  bool stderr_closed = false;
  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t blank = line.find(' ');
    const std::string command = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (command == "stderr") {
      write_stderr(unescape(rest));
    } else if (command == "sleep") {
      Sleep(static_cast<DWORD>(std::stoul(rest)));
    } else if (command == "child") {
      child = start_child();
    } else if (command == "report") {
      write_report(home, rest, child, stderr_closed);
    } else if (command == "exit") {
      return static_cast<int>(std::stoul(rest, nullptr, 0));
    } else if (command == "crash") {
      crash();
    } else if (command == "probe_stderr") {
      stderr_closed = stderr_closed_by_reader();
    } else if (command == "wait") {
      Sleep(kLongestWait);
      return 0;
    }
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]) == L"--child") {
    Sleep(kLongestWait);
    return 0;
  }
  const std::wstring home = environment_value(L"SAFE_PATHS");
  if (home.empty()) {
    Sleep(kLongestWait);
    return 0;
  }
  return run_script(home);
}
