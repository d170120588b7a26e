// The shortcut walk and the refresh request run in this process, against a
// stand-in for the shell link: which files the walk loads and which it saves,
// also where a search finds nothing, and that the request key is closed again,
// which another process cannot see.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shortcut_icons.h"
#include "win32/owners.hpp"

namespace {

constexpr wchar_t kRequestKey[] = L"Software\\CorviaTasvel";

// Plays the shell link and its file interface over a table of shortcut files
// and their targets, and writes down what is done with them. It lives on the
// test's stack, so its reference count means nothing.
class FakeShortcuts final : public IShellLinkW, public IPersistFile {
 public:
  void Add(const std::wstring& file, const std::wstring& target) { targets_[file] = target; }
  const std::vector<std::wstring>& loaded() const { return loaded_; }
  // "<file> <icon>,<index>" for each save.
  const std::vector<std::wstring>& saved() const { return saved_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE Load(LPCOLESTR file, DWORD) override {
    loaded_.push_back(file);
    const auto found = targets_.find(file);
    if (found == targets_.end()) return E_FAIL;  // not a shortcut
    current_ = found->second;
    icon_.clear();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Save(LPCOLESTR file, BOOL) override {
    saved_.push_back(std::wstring(file) + L" " + icon_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPath(LPWSTR path, int capacity, WIN32_FIND_DATAW*, DWORD) override {
    if (capacity <= 0 || current_.size() >= static_cast<size_t>(capacity)) return E_FAIL;
    current_.copy(path, current_.size());
    path[current_.size()] = L'\0';
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetIconLocation(LPCWSTR path, int index) override {
    icon_ = std::wstring(path) + L"," + std::to_wstring(index);
    return S_OK;
  }

  // Nothing the walk calls.
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsDirty() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SaveCompleted(LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurFile(LPOLESTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDList(PIDLIST_ABSOLUTE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetIDList(PCIDLIST_ABSOLUTE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDescription(LPWSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDescription(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetWorkingDirectory(LPWSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetWorkingDirectory(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetArguments(LPWSTR, int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetHotkey(WORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetHotkey(WORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetShowCmd(int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetShowCmd(int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIconLocation(LPWSTR, int, int*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetRelativePath(LPCWSTR, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Resolve(HWND, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetPath(LPCWSTR) override { return E_NOTIMPL; }

 private:
  std::map<std::wstring, std::wstring> targets_;
  std::wstring current_;
  std::wstring icon_;
  std::vector<std::wstring> loaded_;
  std::vector<std::wstring> saved_;
};

// A fresh folder under the suite's work folder (CORVIA_TEST_WORK_DIR), or
// under the temporary folder when run by hand.
std::wstring FreshFolder(const std::wstring& name) {
  wchar_t buffer[1024];
  const DWORD length = GetEnvironmentVariableW(L"CORVIA_TEST_WORK_DIR", buffer, 1024);
  std::wstring base(buffer, length < 1024 ? length : 0);
  if (!base.empty() && base[0] == L'/') {  // a Unix path from CTest: Wine maps / to Z:
    std::replace(base.begin(), base.end(), L'/', L'\\');
    base = L"Z:" + base;
  }
  if (base.empty()) {
    const DWORD temp_length = GetTempPathW(1024, buffer);
    base.assign(buffer, temp_length < 1024 ? temp_length : 0);
    if (!base.empty() && base.back() == L'\\') base.pop_back();
  }
  CreateDirectoryW(base.c_str(), nullptr);
  for (int attempt = 0;; ++attempt) {
    const std::wstring folder = base + L"\\" + name + L"-" + std::to_wstring(GetTickCount64()) + L"-" +
                                std::to_wstring(attempt);
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
  }
}

void MakeFile(const std::wstring& path) {
  const win32::UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(file) << "cannot make a file, error " << GetLastError();
}

std::vector<std::wstring> Sorted(std::vector<std::wstring> values) {
  std::sort(values.begin(), values.end());
  return values;
}

// The system's handle table as NtQuerySystemInformation hands it out
// (SystemExtendedHandleInformation), which the SDK headers leave out.
struct SystemHandleEntry {
  void* object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};
struct SystemHandles {
  ULONG_PTR count;
  ULONG_PTR reserved;
  SystemHandleEntry entries[1];
};
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

// Handles this process holds now, from the system's table of all handles;
// nullopt where the system does not say. GetProcessHandleCount would be
// simpler, but Wine answers it with 0.
std::optional<size_t> HandleCount() {
  using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return std::nullopt;
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                              &needed);
    if (status == kStatusInfoLengthMismatch) {
      buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
      continue;
    }
    if (status < 0) return std::nullopt;
    const auto* table = reinterpret_cast<const SystemHandles*>(buffer.data());
    const ULONG_PTR self = GetCurrentProcessId();
    size_t count = 0;
    for (ULONG_PTR i = 0; i < table->count; ++i) count += table->entries[i].process_id == self ? 1 : 0;
    // A running process always holds handles: none listed means the table
    // was not read, and a leak check on it would prove nothing.
    if (count == 0) return std::nullopt;
    return count;
  }
}

constexpr wchar_t kExecutable[] = L"C:\\Program Files\\Corvia Tasvel\\CorviaTasvel.exe";

struct WalkCase {
  const char* name;
  bool folder_exists;
  bool recursive;
};

class EmptyWalk : public testing::TestWithParam<WalkCase> {};

// A failed search hands back INVALID_HANDLE_VALUE, not null: taken for a
// search that found something, it would send the walk into whatever the
// entry held before.
TEST_P(EmptyWalk, LoadsNothingWhereNoShortcutIs) {
  const WalkCase& c = GetParam();
  std::wstring folder = FreshFolder(L"walk-empty");
  if (!c.folder_exists) folder += L"\\absent";
  FakeShortcuts shortcuts;
  RepointShortcutsIn(folder, kExecutable, &shortcuts, &shortcuts, c.recursive);
  EXPECT_TRUE(shortcuts.loaded().empty()) << "first load: " << testing::PrintToString(shortcuts.loaded()[0]);
  EXPECT_TRUE(shortcuts.saved().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, EmptyWalk,
                         testing::Values(WalkCase{"absent_folder", false, false},
                                         WalkCase{"absent_folder_recursive", false, true},
                                         WalkCase{"folder_without_shortcuts", true, false},
                                         WalkCase{"folder_without_shortcuts_recursive", true, true}),
                         [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

class ShortcutWalk : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = FreshFolder(L"walk");
    ASSERT_TRUE(CreateDirectoryW((folder_ + L"\\sub").c_str(), nullptr));
    std::wstring upper_case = kExecutable;
    std::transform(upper_case.begin(), upper_case.end(), upper_case.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    for (const auto& [name, target] : std::vector<std::pair<std::wstring, std::wstring>>{
             {L"own.lnk", upper_case},
             {L"other.lnk", L"C:\\windows\\notepad.exe"},
             {L"not-a-shortcut.txt", kExecutable},
             {L"sub\\deep.lnk", kExecutable}}) {
      ASSERT_NO_FATAL_FAILURE(MakeFile(folder_ + L"\\" + name));
      shortcuts_.Add(folder_ + L"\\" + name, target);
    }
  }

  std::wstring folder_;
  FakeShortcuts shortcuts_;
};

TEST_F(ShortcutWalk, RepointsTheExecutablesShortcutsInTheFolderOnly) {
  RepointShortcutsIn(folder_, kExecutable, &shortcuts_, &shortcuts_, false);
  EXPECT_EQ(Sorted(shortcuts_.loaded()),
            (std::vector<std::wstring>{folder_ + L"\\other.lnk", folder_ + L"\\own.lnk"}));
  EXPECT_EQ(shortcuts_.saved(), std::vector<std::wstring>{folder_ + L"\\own.lnk " + kExecutable + L",0"});
}

TEST_F(ShortcutWalk, RepointsTheExecutablesShortcutsInSubfoldersWhenRecursive) {
  RepointShortcutsIn(folder_, kExecutable, &shortcuts_, &shortcuts_, true);
  EXPECT_EQ(Sorted(shortcuts_.loaded()),
            (std::vector<std::wstring>{folder_ + L"\\other.lnk", folder_ + L"\\own.lnk",
                                       folder_ + L"\\sub\\deep.lnk"}));
  EXPECT_EQ(Sorted(shortcuts_.saved()),
            (std::vector<std::wstring>{folder_ + L"\\own.lnk " + kExecutable + L",0",
                                       folder_ + L"\\sub\\deep.lnk " + kExecutable + L",0"}));
}

// A refresh asked for by no request value reads the request key and closes it.
TEST(ShortcutRefreshRequest, ReadingTheKeyLeavesNoHandleOpen) {
  const DWORD unrelated = 7;
  {
    win32::UniqueRegistryKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRequestKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(),
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key.get(), L"Unrelated", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&unrelated),
                             sizeof unrelated),
              ERROR_SUCCESS);
  }
  RefreshShortcutIcons();  // first use may open handles for good
  const std::optional<size_t> before = HandleCount();
  constexpr size_t kRefreshes = 50;
  for (size_t refresh = 0; refresh < kRefreshes; ++refresh) RefreshShortcutIcons();
  const std::optional<size_t> after = HandleCount();
  RegDeleteTreeW(HKEY_CURRENT_USER, kRequestKey);
  ASSERT_TRUE(before && after) << "the system's handle table did not list this process's handles";
  // A key left open is one handle more per refresh; whatever else comes and
  // goes meanwhile stays far below that.
  EXPECT_LT(*after - std::min(*after, *before), kRefreshes / 2) << "before " << *before << ", after " << *after;
}

}  // namespace
