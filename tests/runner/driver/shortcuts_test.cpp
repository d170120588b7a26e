// Shortcut icon refresh: shortcuts made through the shell link interface in
// the prefix's desktop and Start menu folders, then one start of the runner.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <cwctype>

#include "harness.h"
#include "win32/owners.hpp"

using namespace harness;

namespace {

constexpr wchar_t kRequestKey[] = L"Software\\CorviaTasvel";
constexpr char kAssociationChanged[] = "shell_change_notify event=0x8000000 flags=0x0 items=null";

std::wstring Folder(int csidl) {
  wchar_t path[MAX_PATH];
  return SUCCEEDED(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path)) ? path
                                                                                                             : L"";
}

bool MakeShortcut(const std::wstring& file, const std::wstring& target, const std::wstring& icon = L"") {
  win32::ComPtr<IShellLinkW> link;
  win32::ComPtr<IPersistFile> persist;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              win32::put_void(link))))
    return false;
  link->SetPath(target.c_str());
  if (!icon.empty()) link->SetIconLocation(icon.c_str(), 0);
  if (FAILED(link->QueryInterface(IID_IPersistFile, win32::put_void(persist)))) return false;
  return SUCCEEDED(persist->Save(file.c_str(), TRUE));
}

struct ShortcutState {
  std::wstring target;
  std::wstring icon;
  int icon_index = -1;
};

ShortcutState ReadShortcut(const std::wstring& file) {
  ShortcutState state;
  win32::ComPtr<IShellLinkW> link;
  win32::ComPtr<IPersistFile> persist;
  CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, win32::put_void(link));
  link->QueryInterface(IID_IPersistFile, win32::put_void(persist));
  if (FAILED(persist->Load(file.c_str(), STGM_READ))) return state;
  wchar_t buffer[MAX_PATH] = {};
  link->GetPath(buffer, MAX_PATH, nullptr, 0);
  state.target = buffer;
  wchar_t icon[MAX_PATH] = {};
  link->GetIconLocation(icon, MAX_PATH, &state.icon_index);
  state.icon = icon;
  return state;
}

// An old write time, so that a rewrite shows.
constexpr FILETIME kOldTime{0x5B1C0000, 0x01C0B9F4};

void MakeOld(const std::wstring& file) {
  const win32::UniqueFile handle(
      CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (handle) SetFileTime(handle.get(), nullptr, nullptr, &kOldTime);
}

bool Rewritten(const std::wstring& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data);
  return CompareFileTime(&data.ftLastWriteTime, &kOldTime) != 0;
}

// Wine's path conversions, null outside Wine. Results come from the process heap.
char* WineHostPath(const wchar_t* path) {
  using Convert = char*(CDECL*)(const wchar_t*);
  auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  return convert != nullptr ? convert(path) : nullptr;
}
wchar_t* WineDosPath(const char* path) {
  using Convert = wchar_t*(CDECL*)(const char*);
  auto convert = reinterpret_cast<Convert>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  return convert != nullptr ? convert(path) : nullptr;
}

std::string HostPath(const std::wstring& path) {
  char* host = WineHostPath(path.c_str());
  if (host == nullptr) return {};
  std::string result = host;
  HeapFree(GetProcessHeap(), 0, host);
  return result;
}

// Starts a program of Wine's host with the given arguments (no quotes in
// them). Wine hands back no process for it, so callers wait for its effect.
bool StartHostProgram(const char* program, const std::vector<std::string>& arguments) {
  wchar_t* dos = WineDosPath(program);
  if (dos == nullptr) return false;
  const std::wstring executable = dos;
  HeapFree(GetProcessHeap(), 0, dos);
  std::wstring command_line = Widen(program);
  for (const std::string& argument : arguments) command_line += L" \"" + Widen(argument) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return false;
  // Null under Wine, which has no process of its own for a host program.
  const win32::UniqueHandle main_thread(process.hThread);
  const win32::UniqueHandle started(process.hProcess);
  return true;
}

bool IsReparsePoint(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The mount-point form of REPARSE_DATA_BUFFER, which user-mode headers lack.
struct MountPointReparseHeader {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
};

bool MakeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  const std::wstring substitute = L"\\??\\" + target;
  const size_t names_size = (substitute.size() + 1 + target.size() + 1) * sizeof(wchar_t);
  std::vector<BYTE> buffer(sizeof(MountPointReparseHeader) + names_size);
  auto* header = reinterpret_cast<MountPointReparseHeader*>(buffer.data());
  header->tag = IO_REPARSE_TAG_MOUNT_POINT;
  header->data_length = static_cast<WORD>(buffer.size() - 8);  // all after tag, length and reserved
  header->substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  header->print_offset = static_cast<WORD>(header->substitute_length + sizeof(wchar_t));
  header->print_length = static_cast<WORD>(target.size() * sizeof(wchar_t));
  BYTE* names = buffer.data() + sizeof(MountPointReparseHeader);
  memcpy(names, substitute.c_str(), header->substitute_length + sizeof(wchar_t));
  memcpy(names + header->print_offset, target.c_str(), header->print_length + sizeof(wchar_t));

  bool made = false;
  {
    const win32::UniqueFile directory(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD returned = 0;
    made = directory && DeviceIoControl(directory.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  }
  // Only once the folder is closed can it go.
  if (!made) RemoveDirectoryW(link.c_str());
  return made;
}

// A directory link at `link` leading to `target`: a junction, which Windows
// makes without privileges; under Wine, which makes neither junctions nor
// symbolic links through these calls, a symbolic link of the host, which Wine
// follows and reports as a reparse point. Empty on success, else why not.
std::string MakeDirectoryLink(const std::wstring& link, const std::wstring& target) {
  if (MakeJunction(link, target)) return {};
  const std::string junction_error = "junction: error " + std::to_string(GetLastError());
  if (!UnderWine()) return junction_error;
  const size_t slash = link.rfind(L'\\');
  const std::string host_parent = HostPath(link.substr(0, slash));
  const std::string host_target = HostPath(target);
  if (host_parent.empty() || host_target.empty()) return junction_error + "; no host path under Wine";
  const std::string host_link = host_parent + "/" + Narrow(link.substr(slash + 1));
  if (!StartHostProgram("/bin/ln", {"-s", host_target, host_link}))
    return junction_error + "; /bin/ln could not be started";
  if (!Eventually([&] { return IsReparsePoint(link); })) return junction_error + "; the host link did not appear";
  return {};
}

void RemoveDirectoryLink(const std::wstring& link) {
  if (RemoveDirectoryW(link.c_str()) && GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  const std::string host_link = HostPath(link);
  if (!host_link.empty() && StartHostProgram("/bin/rm", {"-f", host_link}))
    Eventually([&] { return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; });
}

// Removes links without going through them.
void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  if (const win32::UniqueFind search(FindFirstFileW((folder + L"\\*").c_str(), &entry)); search) {
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        RemoveDirectoryLink(folder + L"\\" + name);
      } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(folder + L"\\" + name);
      } else {
        DeleteFileW((folder + L"\\" + name).c_str());
      }
    } while (FindNextFileW(search.get(), &entry));
  }
  RemoveDirectoryW(folder.c_str());
}

struct Shortcut {
  const char* name;
  std::wstring file;
  bool repointed_on_refresh;
};

struct RequestValue {
  const wchar_t* name;
  DWORD type;
  std::vector<BYTE> data;
};

struct RequestCase {
  const char* name;
  bool key_exists;
  std::vector<RequestValue> values;
  bool refreshes;
};

// Shortcuts of this program and of another in the desktop and Start menu
// folders, all with an old write time.
class ShortcutFolders : public testing::Test {
 protected:
  void SetUp() override {
    executable_ = RunnerExecutable();
    std::wstring upper_case = executable_;
    std::transform(upper_case.begin(), upper_case.end(), upper_case.begin(), [](wchar_t c) { return std::towupper(c); });
    wchar_t short_form[MAX_PATH] = {};
    GetShortPathNameW(executable_.c_str(), short_form, MAX_PATH);

    const std::wstring desktop = Folder(CSIDL_DESKTOPDIRECTORY);
    const std::wstring common_desktop = Folder(CSIDL_COMMON_DESKTOPDIRECTORY);
    const std::wstring programs = Folder(CSIDL_PROGRAMS);
    const std::wstring common_programs = Folder(CSIDL_COMMON_PROGRAMS);
    for (const std::wstring* folder : {&desktop, &common_desktop, &programs, &common_programs}) {
      ASSERT_FALSE(folder->empty());
      RemoveTree(*folder + L"\\CorviaTest");
      CreateDirectoryW((*folder + L"\\CorviaTest").c_str(), nullptr);
    }
    CreateDirectoryW((programs + L"\\CorviaTest\\Deeper").c_str(), nullptr);

    shortcuts_ = {
        {"desktop_own", desktop + L"\\CorviaTest-own.lnk", true},
        {"desktop_other_case", desktop + L"\\CorviaTest-case.lnk", true},
        {"desktop_already_icon", desktop + L"\\CorviaTest-icon.lnk", true},
        {"desktop_subfolder", desktop + L"\\CorviaTest\\own.lnk", false},
        {"desktop_other_program", desktop + L"\\CorviaTest-other.lnk", false},
        {"common_desktop_own", common_desktop + L"\\CorviaTest-own.lnk", true},
        {"programs_own", programs + L"\\CorviaTest-own.lnk", true},
        {"programs_nested", programs + L"\\CorviaTest\\Deeper\\own.lnk", true},
        {"common_programs_nested", common_programs + L"\\CorviaTest\\own.lnk", true},
    };
    ASSERT_TRUE(MakeShortcut(shortcuts_[0].file, executable_));
    ASSERT_TRUE(MakeShortcut(shortcuts_[1].file, upper_case));
    ASSERT_EQ(ReadShortcut(shortcuts_[1].file).target, upper_case) << "the link keeps the letter case it was given";
    ASSERT_TRUE(MakeShortcut(shortcuts_[2].file, executable_, executable_));
    ASSERT_TRUE(MakeShortcut(shortcuts_[3].file, executable_));
    ASSERT_TRUE(MakeShortcut(shortcuts_[4].file, L"C:\\windows\\system32\\notepad.exe"));
    ASSERT_TRUE(MakeShortcut(shortcuts_[5].file, executable_));
    ASSERT_TRUE(MakeShortcut(shortcuts_[6].file, executable_));
    ASSERT_TRUE(MakeShortcut(shortcuts_[7].file, executable_));
    ASSERT_TRUE(MakeShortcut(shortcuts_[8].file, executable_));
    // The same file by another path form counts as another program.
    const std::wstring short_link = desktop + L"\\CorviaTest-short.lnk";
    if (short_form[0] != L'\0' && MakeShortcut(short_link, short_form) &&
        _wcsicmp(ReadShortcut(short_link).target.c_str(), executable_.c_str()) != 0) {
      shortcuts_.push_back({"desktop_short_path", short_link, false});
    } else {
      DeleteFileW(short_link.c_str());
      std::fprintf(stderr, "note: this prefix reports no other path form for the runner; case skipped\n");
    }
    for (const Shortcut& shortcut : shortcuts_) MakeOld(shortcut.file);
    for (const Shortcut& shortcut : shortcuts_) before_.push_back(ReadShortcut(shortcut.file));

    RegDeleteTreeW(HKEY_CURRENT_USER, kRequestKey);
  }

  void TearDown() override {
    for (const Shortcut& shortcut : shortcuts_) DeleteFileW(shortcut.file.c_str());
    for (int csidl : {CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY, CSIDL_PROGRAMS, CSIDL_COMMON_PROGRAMS})
      RemoveTree(Folder(csidl) + L"\\CorviaTest");
    RegDeleteTreeW(HKEY_CURRENT_USER, kRequestKey);
  }

  // Each shortcut as it should be after one start of the runner.
  void ExpectShortcuts(bool refreshed) const {
    for (size_t i = 0; i < shortcuts_.size(); ++i) {
      const Shortcut& shortcut = shortcuts_[i];
      SCOPED_TRACE(shortcut.name);
      const ShortcutState after = ReadShortcut(shortcut.file);
      EXPECT_EQ(after.target, before_[i].target);
      if (refreshed && shortcut.repointed_on_refresh) {
        EXPECT_EQ(after.icon, executable_);
        EXPECT_EQ(after.icon_index, 0);
        EXPECT_TRUE(Rewritten(shortcut.file));
      } else {
        EXPECT_EQ(after.icon, before_[i].icon);
        EXPECT_EQ(after.icon_index, before_[i].icon_index);
        EXPECT_FALSE(Rewritten(shortcut.file));
      }
    }
  }

  std::wstring executable_;
  std::vector<Shortcut> shortcuts_;
  std::vector<ShortcutState> before_;
};

class ShortcutRefresh : public ShortcutFolders, public testing::WithParamInterface<RequestCase> {};

TEST_P(ShortcutRefresh, RepointsOnlyTheProgramsOwnShortcutsAndClearsTheRequest) {
  const RequestCase& c = GetParam();
  if (c.key_exists) {
    const DWORD unrelated = 7;
    SetUserValue(kRequestKey, L"Unrelated", REG_DWORD, &unrelated, sizeof unrelated);
  }
  for (const RequestValue& value : c.values)
    SetUserValue(kRequestKey, value.name, value.type, value.data.data(), static_cast<DWORD>(value.data.size()));

  RunnerProcess runner({});
  ASSERT_TRUE(runner.WaitForTraceLine("frame"));
  EXPECT_EQ(runner.Close(), 0u);

  ExpectShortcuts(c.refreshes);

  EXPECT_EQ(CountLines(runner.Trace(), kAssociationChanged), c.refreshes ? 1u : 0u);
  EXPECT_EQ(LinesStartingWith(runner.Trace(), "shell_change_notify").size(), c.refreshes ? 1u : 0u);
  // The shortcuts are done before the engine starts.
  const std::vector<std::string> trace = runner.Trace();
  if (c.refreshes) {
    const auto notified = std::find(trace.begin(), trace.end(), kAssociationChanged);
    const auto engine = std::find_if(trace.begin(), trace.end(),
                                     [](const std::string& line) { return line.rfind("engine_create", 0) == 0; });
    EXPECT_LT(notified - trace.begin(), engine - trace.begin());
  }
  EXPECT_FALSE(UserValueExists(kRequestKey, L"UseDarkIcon"));
  EXPECT_FALSE(UserValueExists(kRequestKey, L"PendingShortcutIconUpdate"));
  EXPECT_EQ(UserValueExists(kRequestKey, L"Unrelated"), c.key_exists);
}

std::vector<BYTE> Dword(DWORD value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortcutRefresh,
    testing::Values(
        RequestCase{"dark_icon_dword", true, {{L"UseDarkIcon", REG_DWORD, Dword(1)}}, true},
        RequestCase{"dark_icon_zero_string", true, {{L"UseDarkIcon", REG_SZ, {'0', 0, 0, 0}}}, true},
        RequestCase{"pending_empty_string", true, {{L"PendingShortcutIconUpdate", REG_SZ, {0, 0}}}, true},
        RequestCase{"pending_empty_binary", true, {{L"PendingShortcutIconUpdate", REG_BINARY, {}}}, true},
        RequestCase{"both", true,
                    {{L"UseDarkIcon", REG_DWORD, Dword(0)}, {L"PendingShortcutIconUpdate", REG_NONE, {}}}, true},
        RequestCase{"neither_value", true, {}, false},
        RequestCase{"no_key", false, {}, false}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// Two links in the Start menu that lead back to the folder holding them: a
// walk that followed them would branch at every level, so the runner would
// not get to its engine.
TEST_F(ShortcutFolders, RefreshPassesOverLinksBackToTheirFolder) {
  const std::wstring folder = Folder(CSIDL_PROGRAMS) + L"\\CorviaTest";
  for (const wchar_t* name : {L"back", L"back-again"}) {
    const std::wstring link = folder + L"\\" + name;
    const std::string failure = MakeDirectoryLink(link, folder);
    if (!failure.empty()) GTEST_SKIP() << "no directory link can be made here (" << failure << ")";
    if (GetFileAttributesW((link + L"\\Deeper").c_str()) == INVALID_FILE_ATTRIBUTES)
      GTEST_SKIP() << "this system does not lead through the directory link it made";
  }
  const DWORD request = 1;
  SetUserValue(kRequestKey, L"UseDarkIcon", REG_DWORD, &request, sizeof request);

  RunnerProcess runner({});
  ASSERT_TRUE(runner.WaitForTraceLine("frame")) << "the refresh did not end within " << kPatience.count() << " ms";
  EXPECT_EQ(runner.Close(), 0u);

  ExpectShortcuts(true);
  EXPECT_EQ(CountLines(runner.Trace(), kAssociationChanged), 1u);
  EXPECT_FALSE(UserValueExists(kRequestKey, L"UseDarkIcon"));
  // The links themselves are left as they were.
  EXPECT_TRUE(IsReparsePoint(folder + L"\\back"));
  EXPECT_TRUE(IsReparsePoint(folder + L"\\back-again"));
}

}  // namespace
