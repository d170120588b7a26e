// Shortcut icon refresh: shortcuts made through the shell link interface in
// the prefix's desktop and Start menu folders, then one start of the runner.
#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <cwctype>

#include "harness.h"

using namespace harness;

namespace {

constexpr wchar_t kRequestKey[] = L"Software\\CorviaTasvel";
constexpr char kAssociationChanged[] = "shell_change_notify event=0x8000000 flags=0x0 items=null";

template <typename Interface>
struct Com {
  Interface* pointer = nullptr;
  ~Com() {
    if (pointer) pointer->Release();
  }
  Interface* operator->() const { return pointer; }
};

std::wstring Folder(int csidl) {
  wchar_t path[MAX_PATH];
  return SUCCEEDED(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path)) ? path
                                                                                                             : L"";
}

bool MakeShortcut(const std::wstring& file, const std::wstring& target, const std::wstring& icon = L"") {
  Com<IShellLinkW> link;
  Com<IPersistFile> persist;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link.pointer))))
    return false;
  link->SetPath(target.c_str());
  if (!icon.empty()) link->SetIconLocation(icon.c_str(), 0);
  if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.pointer)))) return false;
  return SUCCEEDED(persist->Save(file.c_str(), TRUE));
}

struct ShortcutState {
  std::wstring target;
  std::wstring icon;
  int icon_index = -1;
};

ShortcutState ReadShortcut(const std::wstring& file) {
  ShortcutState state;
  Com<IShellLinkW> link;
  Com<IPersistFile> persist;
  CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                   reinterpret_cast<void**>(&link.pointer));
  link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.pointer));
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
  HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  SetFileTime(handle, nullptr, nullptr, &kOldTime);
  CloseHandle(handle);
}

bool Rewritten(const std::wstring& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data);
  return CompareFileTime(&data.ftLastWriteTime, &kOldTime) != 0;
}

void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(folder + L"\\" + name);
      } else {
        DeleteFileW((folder + L"\\" + name).c_str());
      }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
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

class ShortcutRefresh : public testing::TestWithParam<RequestCase> {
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

  std::wstring executable_;
  std::vector<Shortcut> shortcuts_;
  std::vector<ShortcutState> before_;
};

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

  for (size_t i = 0; i < shortcuts_.size(); ++i) {
    const Shortcut& shortcut = shortcuts_[i];
    SCOPED_TRACE(shortcut.name);
    const ShortcutState after = ReadShortcut(shortcut.file);
    EXPECT_EQ(after.target, before_[i].target);
    if (c.refreshes && shortcut.repointed_on_refresh) {
      EXPECT_EQ(after.icon, executable_);
      EXPECT_EQ(after.icon_index, 0);
      EXPECT_TRUE(Rewritten(shortcut.file));
    } else {
      EXPECT_EQ(after.icon, before_[i].icon);
      EXPECT_EQ(after.icon_index, before_[i].icon_index);
      EXPECT_FALSE(Rewritten(shortcut.file));
    }
  }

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

}  // namespace
