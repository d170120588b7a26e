#include "running_instance.h"

#include <app_links/app_links_plugin_c_api.h>
#include <windows.h>

#include <optional>
#include <vector>

#include "logic/launch_rules.h"
#include "win32/owners.hpp"
#include "win32_window.h"

namespace {

// What makes a process an instance of this program for this user: the same
// executable file, the same logon session and the same user. Any other
// program can make a window of the runner's class and title; the link of a
// launch goes to none of them.
struct InstanceIdentity {
  std::wstring image_path;
  DWORD session = 0;
  std::vector<BYTE> user_sid;
};

std::optional<std::wstring> ImagePath(HANDLE process) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(process, 0, path.data(), &length)) {
      path.resize(length);
      return path;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

std::optional<std::vector<BYTE>> UserSid(HANDLE process) {
  win32::UniqueHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return std::nullopt;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (!IsValidSid(sid)) return std::nullopt;
  const auto* bytes = static_cast<const BYTE*>(sid);
  return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

std::optional<InstanceIdentity> IdentityOf(HANDLE process, DWORD process_id) {
  InstanceIdentity identity;
  auto image = ImagePath(process);
  auto sid = UserSid(process);
  if (!image || !sid || !ProcessIdToSessionId(process_id, &identity.session)) return std::nullopt;
  identity.image_path = std::move(*image);
  identity.user_sid = std::move(*sid);
  return identity;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  // File names compare as the file system does: ordinal, ignoring case.
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool IsInstanceOfThisProgram(HWND window, const InstanceIdentity& own) {
  DWORD process_id = 0;
  if (GetWindowThreadProcessId(window, &process_id) == 0 || process_id == 0) return false;
  const win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) return false;
  // Still the window's owner now that the handle holds the process, so the id
  // cannot have passed to another process in between.
  DWORD owner_now = 0;
  if (GetWindowThreadProcessId(window, &owner_now) == 0 || owner_now != process_id) return false;
  const auto other = IdentityOf(process.get(), process_id);
  return other && other->session == own.session && other->user_sid == own.user_sid &&
         SamePath(other->image_path, own.image_path);
}

HWND FindRunningInstance(const std::wstring& title) {
  std::optional<InstanceIdentity> own;
  for (HWND candidate = nullptr;
       (candidate = FindWindowExW(nullptr, candidate, Win32Window::kWindowClassName, title.c_str())) != nullptr;) {
    if (!own) {
      own = IdentityOf(GetCurrentProcess(), GetCurrentProcessId());
      // Unable to tell an instance from a stranger: start as the first.
      if (!own) return nullptr;
    }
    if (IsInstanceOfThisProgram(candidate, *own)) return candidate;
  }
  return nullptr;
}

}  // namespace

bool ForwardToRunningInstance(const std::wstring& title) {
  HWND running = FindRunningInstance(title);
  if (running == nullptr) return false;

  SendAppLink(running);

  WINDOWPLACEMENT placement{};
  placement.length = sizeof(placement);
  GetWindowPlacement(running, &placement);
  ShowWindow(running, static_cast<int>(runner::ShowCommandForRunningWindow(placement.showCmd)));

  SetWindowPos(running, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW);
  SetForegroundWindow(running);
  return true;
}
