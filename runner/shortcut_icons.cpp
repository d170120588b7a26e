#include "shortcut_icons.h"

#include <shlobj.h>
#include <wchar.h>

#include "logic/crash_paths.h"
#include "win32/owners.hpp"

namespace {

constexpr wchar_t kRequestKey[] = L"Software\\CorviaTasvel";
constexpr wchar_t kUseDarkIconValue[] = L"UseDarkIcon";
constexpr wchar_t kPendingUpdateValue[] = L"PendingShortcutIconUpdate";

struct ShortcutFolder {
  int csidl;
  bool recursive;
};
constexpr ShortcutFolder kShortcutFolders[] = {
    {CSIDL_DESKTOPDIRECTORY, false},
    {CSIDL_COMMON_DESKTOPDIRECTORY, false},
    {CSIDL_PROGRAMS, true},
    {CSIDL_COMMON_PROGRAMS, true},
};

bool RefreshRequested() {
  win32::UniqueRegistryKey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRequestKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  if (RegQueryValueExW(key.get(), kUseDarkIconValue, nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS) return true;
  return RegQueryValueExW(key.get(), kPendingUpdateValue, nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS;
}

std::wstring ExecutablePath() {
  wchar_t buffer[runner::kPathBufferLength];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(runner::kPathBufferLength));
  return runner::FitsPathBuffer(length) ? std::wstring(buffer, length) : std::wstring();
}

void ClearRequest() {
  win32::UniqueRegistryKey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRequestKey, 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) return;
  RegDeleteValueW(key.get(), kUseDarkIconValue);
  RegDeleteValueW(key.get(), kPendingUpdateValue);
}

void RepointShortcutsEverywhere(const std::wstring& executable_path) {
  win32::ComPtr<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              win32::put_void(link))))
    return;
  win32::ComPtr<IPersistFile> file;  // released before the link
  if (FAILED(link->QueryInterface(IID_IPersistFile, win32::put_void(file)))) return;
  for (const ShortcutFolder& folder : kShortcutFolders) {
    wchar_t path[runner::kPathBufferLength];
    if (FAILED(SHGetFolderPathW(nullptr, folder.csidl, nullptr, SHGFP_TYPE_CURRENT, path))) continue;
    RepointShortcutsIn(path, executable_path, link.get(), file.get(), folder.recursive);
  }
}

}  // namespace

void RefreshShortcutIcons() {
  if (!RefreshRequested()) return;
  const std::wstring executable_path = ExecutablePath();
  if (!executable_path.empty()) {
    RepointShortcutsEverywhere(executable_path);
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  }
  ClearRequest();
}

void RepointShortcutsIn(const std::wstring& folder, const std::wstring& executable_path, IShellLinkW* link,
                        IPersistFile* file, bool recursive) {
  WIN32_FIND_DATAW entry;
  {
    const win32::UniqueFind search(FindFirstFileW((folder + L"\\*.lnk").c_str(), &entry));
    if (search) {
      do {
        const std::wstring shortcut = folder + L"\\" + entry.cFileName;
        if (FAILED(file->Load(shortcut.c_str(), STGM_READWRITE))) continue;
        wchar_t target[runner::kPathBufferLength] = {};
        if (FAILED(link->GetPath(target, static_cast<int>(runner::kPathBufferLength), nullptr, 0))) continue;
        if (_wcsicmp(target, executable_path.c_str()) != 0) continue;
        if (SUCCEEDED(link->SetIconLocation(executable_path.c_str(), 0))) file->Save(shortcut.c_str(), TRUE);
      } while (FindNextFileW(search.get(), &entry));
    }
  }
  if (!recursive) return;
  const win32::UniqueFind search(FindFirstFileW((folder + L"\\*").c_str(), &entry));
  if (!search) return;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) continue;
    // Junctions and directory links are not followed: one that leads back up
    // would have the walk repeat the folders below it until paths reach their
    // length limit, on the UI thread, before the engine starts.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
    if (wcscmp(entry.cFileName, L".") == 0 || wcscmp(entry.cFileName, L"..") == 0) continue;
    RepointShortcutsIn(folder + L"\\" + entry.cFileName, executable_path, link, file, true);
  } while (FindNextFileW(search.get(), &entry));
}
