// A real access violation in the runner reaches its filter, which leaves a
// minidump in the crash folder and ends the process with the exception code;
// so do a stack overflow and a second crash before the first one's dump,
// made from here.
#include <gtest/gtest.h>
#include <windows.h>
#include <dbghelp.h>
#include <tlhelp32.h>

#include <algorithm>
#include <utility>

#include "harness.h"
#include "win32/owners.hpp"

using namespace harness;

namespace {

enum class Portable { kNone, kDirectory, kFile };
enum class LocalAppData { kUnset, kPlain, kTrailingBackslash, kTooLong };
enum class DumpPlace { kPortableFolder, kLocalAppData, kNowhere };

struct CrashCase {
  const char* name;
  Portable portable;
  LocalAppData local_app_data;
  const wchar_t* crash_mode;  // CORVIA_STANDIN_CRASH: "ui", "thread" or "first_call" (UI thread)
  DumpPlace expected_place;
};

std::vector<std::wstring> FilesIn(const std::wstring& folder) {
  std::vector<std::wstring> files;
  WIN32_FIND_DATAW entry;
  const win32::UniqueFind search(FindFirstFileW((folder + L"\\*").c_str(), &entry));
  if (!search) return files;
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(entry.cFileName);
  } while (FindNextFileW(search.get(), &entry));
  return files;
}

// Every file below `folder` whose name ends in ".dmp".
void CollectDumps(const std::wstring& folder, std::vector<std::wstring>& dumps) {
  WIN32_FIND_DATAW entry;
  const win32::UniqueFind search(FindFirstFileW((folder + L"\\*").c_str(), &entry));
  if (!search) return;
  do {
    std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      CollectDumps(folder + L"\\" + name, dumps);
    } else if (name.size() > 4 && name.substr(name.size() - 4) == L".dmp") {
      dumps.push_back(folder + L"\\" + name);
    }
  } while (FindNextFileW(search.get(), &entry));
}

constexpr ULONG32 kMinidumpSignature = 0x504D444D;  // "MDMP"

struct DumpFacts {
  bool valid = false;
  bool complete = false;  // every stream lies inside the file
  ULONG32 exception_thread = 0;
  ULONG32 exception_code = 0;
  ULONG64 exception_address = 0;
  bool thread_listed = false;
};

DumpFacts ReadDump(const std::wstring& path) {
  DumpFacts facts;
  const std::string bytes = ReadFile(path);
  if (bytes.size() < sizeof(MINIDUMP_HEADER)) return facts;
  const auto* header = reinterpret_cast<const MINIDUMP_HEADER*>(bytes.data());
  if (header->Signature != kMinidumpSignature) return facts;
  if (header->StreamDirectoryRva + header->NumberOfStreams * sizeof(MINIDUMP_DIRECTORY) > bytes.size()) return facts;
  facts.valid = true;
  facts.complete = true;
  const auto* directory = reinterpret_cast<const MINIDUMP_DIRECTORY*>(bytes.data() + header->StreamDirectoryRva);
  for (ULONG32 i = 0; i < header->NumberOfStreams; ++i) {
    const MINIDUMP_LOCATION_DESCRIPTOR& where = directory[i].Location;
    if (static_cast<uint64_t>(where.Rva) + where.DataSize > bytes.size()) {
      facts.complete = false;
      continue;
    }
    if (directory[i].StreamType == ExceptionStream && where.DataSize >= sizeof(MINIDUMP_EXCEPTION_STREAM)) {
      const auto* stream = reinterpret_cast<const MINIDUMP_EXCEPTION_STREAM*>(bytes.data() + where.Rva);
      facts.exception_thread = stream->ThreadId;
      facts.exception_code = stream->ExceptionRecord.ExceptionCode;
      facts.exception_address = stream->ExceptionRecord.ExceptionAddress;
    }
    if (directory[i].StreamType == ThreadListStream) {
      const auto* list = reinterpret_cast<const MINIDUMP_THREAD_LIST*>(bytes.data() + where.Rva);
      for (ULONG32 t = 0; t < list->NumberOfThreads; ++t) facts.thread_listed |= list->Threads[t].ThreadId != 0;
    }
  }
  return facts;
}

class CrashDump : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashDump, LandsInTheCrashFolderAndTheProcessEndsWithTheExceptionCode) {
  const CrashCase& c = GetParam();
  const std::wstring base = FreshWorkFolder(L"crash");
  const std::wstring app = base + L"\\app";
  ASSERT_TRUE(CreateDirectoryW(app.c_str(), nullptr));
  ASSERT_TRUE(CopyRunnerInto(app));
  const std::wstring portable = app + L"\\portable";
  if (c.portable == Portable::kDirectory) {
    ASSERT_TRUE(CreateDirectoryW(portable.c_str(), nullptr));
  }
  if (c.portable == Portable::kFile) {
    const win32::UniqueFile file(CreateFileW(portable.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    ASSERT_TRUE(file);
  }
  const std::wstring local = base + L"\\local";
  CreateDirectoryW(local.c_str(), nullptr);
  EnvironmentChanges environment{{L"CORVIA_STANDIN_CRASH", c.crash_mode}};
  switch (c.local_app_data) {
    case LocalAppData::kUnset:
      environment[L"LOCALAPPDATA"] = std::nullopt;
      break;
    case LocalAppData::kPlain:
      environment[L"LOCALAPPDATA"] = local;
      break;
    case LocalAppData::kTrailingBackslash:
      environment[L"LOCALAPPDATA"] = local + L"\\";
      break;
    case LocalAppData::kTooLong:
      environment[L"LOCALAPPDATA"] = local + L"\\" + std::wstring(280, L'l');
      break;
  }

  const uint64_t before = UnixMillisecondsNow();
  RunnerProcess runner({.executable = app + L"\\CorviaTasvel.exe", .environment = environment});
  ASSERT_TRUE(runner.started()) << "CreateProcessW failed with error " << runner.start_error();
  // Ends by itself, without a crash dialog, with the access violation's code.
  EXPECT_EQ(runner.WaitForExit(kDumpPatience), static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  const uint64_t after = UnixMillisecondsNow();

  const auto crashed = LinesStartingWith(runner.Trace(), "crash_thread ");
  ASSERT_EQ(crashed.size(), 1u);
  const ULONG32 crash_thread = static_cast<ULONG32>(std::stoul(crashed[0].substr(13)));
  if (std::wstring(c.crash_mode) == L"thread") {
    EXPECT_NE(crash_thread, runner.main_thread_id());
  } else {
    EXPECT_EQ(crash_thread, runner.main_thread_id());
  }

  std::vector<std::wstring> dumps;
  CollectDumps(base, dumps);
  if (c.expected_place == DumpPlace::kNowhere) {
    EXPECT_TRUE(dumps.empty());
    return;
  }
  const std::wstring folder = c.expected_place == DumpPlace::kPortableFolder
                                  ? portable + L"\\crash_dumps"
                                  : local + L"\\CorviaTasvel\\crash_dumps";
  const std::vector<std::wstring> files = FilesIn(folder);
  ASSERT_EQ(files.size(), 1u) << Narrow(folder);
  ASSERT_EQ(dumps.size(), 1u) << "no dump elsewhere";

  const std::wstring& name = files[0];
  ASSERT_EQ(name.rfind(L"corviatasvel_", 0), 0u) << Narrow(name);
  ASSERT_EQ(name.substr(name.size() - 4), L".dmp");
  const std::wstring digits = name.substr(13, name.size() - 17);
  ASSERT_FALSE(digits.empty());
  ASSERT_NE(digits[0], L'0');
  ASSERT_EQ(digits.find_first_not_of(L"0123456789"), std::wstring::npos) << Narrow(name);
  const uint64_t stamp = std::stoull(digits);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  const DumpFacts facts = ReadDump(folder + L"\\" + name);
  ASSERT_TRUE(facts.valid);
  EXPECT_TRUE(facts.complete);
  EXPECT_EQ(facts.exception_thread, crash_thread);
  EXPECT_EQ(facts.exception_code, static_cast<ULONG32>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_TRUE(facts.thread_listed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashDump,
    testing::Values(
        CrashCase{"portable_folder", Portable::kDirectory, LocalAppData::kPlain, L"ui",
                  DumpPlace::kPortableFolder},
        CrashCase{"portable_folder_other_thread", Portable::kDirectory, LocalAppData::kUnset, L"thread",
                  DumpPlace::kPortableFolder},
        CrashCase{"portable_file_does_not_count", Portable::kFile, LocalAppData::kPlain, L"ui",
                  DumpPlace::kLocalAppData},
        CrashCase{"local_app_data", Portable::kNone, LocalAppData::kPlain, L"thread", DumpPlace::kLocalAppData},
        // Moments after the start, before the window and the plug-ins.
        CrashCase{"before_the_window", Portable::kNone, LocalAppData::kPlain, L"first_call",
                  DumpPlace::kLocalAppData},
        CrashCase{"local_app_data_trailing_backslash", Portable::kNone, LocalAppData::kTrailingBackslash, L"ui",
                  DumpPlace::kLocalAppData},
        CrashCase{"nowhere_without_local_app_data", Portable::kNone, LocalAppData::kUnset, L"ui",
                  DumpPlace::kNowhere},
        CrashCase{"nowhere_when_local_app_data_too_long", Portable::kNone, LocalAppData::kTooLong, L"thread",
                  DumpPlace::kNowhere}),
    [](const testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// Crashes made from outside, so that the shipped runner carries no switch for
// them: code written into the runner and run on its UI thread or on threads
// started in it. The code is x86-64.
enum class Injection { kExhaustUiThreadStack, kExhaustNewThreadStack, kSecondCrashBeforeTheDump };

// push rax; jmp back to the push: uses the stack up one word at a time, page
// by page, as a runaway recursion does.
constexpr unsigned char kExhaustStack[] = {0x50, 0xEB, 0xFD};

struct InjectedCrash {
  std::vector<DWORD> threads;  // the threads that crash
  // When known: the thread that crashed first, and where; the dump is its.
  DWORD first_thread = 0;
  ULONG64 first_address = 0;
  std::string failure;  // why the crash could not be made
};

// Every thread the runner has now but the spared ones, suspended until this
// goes: among them the
// crash handler's dump writer, so that the dump is written only once every
// crash made meanwhile has reached the handler.
class HeldThreads {
 public:
  HeldThreads(DWORD pid, const std::vector<DWORD>& spared) {
    const win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    if (!snapshot || !Thread32First(snapshot.get(), &entry)) return;
    do {
      if (entry.th32OwnerProcessID != pid ||
          std::find(spared.begin(), spared.end(), entry.th32ThreadID) != spared.end())
        continue;
      win32::UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
      if (thread && SuspendThread(thread.get()) != static_cast<DWORD>(-1)) held_.push_back(std::move(thread));
    } while (Thread32Next(snapshot.get(), &entry));
  }
  ~HeldThreads() {
    for (const win32::UniqueHandle& thread : held_) ResumeThread(thread.get());
  }
  HeldThreads(const HeldThreads&) = delete;
  HeldThreads& operator=(const HeldThreads&) = delete;
  size_t count() const { return held_.size(); }

 private:
  std::vector<win32::UniqueHandle> held_;
};

// Time a thread of the runner gets to reach the crash handler before the
// next one is let go; the order of the crashes rests on it.
constexpr DWORD kCrashOrderPause = 3000;

InjectedCrash Inject(Injection injection, const RunnerProcess& runner, HWND window) {
  InjectedCrash result;
  const win32::UniqueHandle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, runner.pid()));
  if (!process) return {.failure = "OpenProcess: " + std::to_string(GetLastError())};
  void* start = nullptr;
  if (injection == Injection::kSecondCrashBeforeTheDump) {
    // Reserved only: the first instruction fetch is an access violation, at
    // an address of each thread's own.
    start = VirtualAllocEx(process.get(), nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
  } else {
    start = VirtualAllocEx(process.get(), nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (start != nullptr &&
        (!WriteProcessMemory(process.get(), start, kExhaustStack, sizeof kExhaustStack, nullptr) ||
         !FlushInstructionCache(process.get(), start, sizeof kExhaustStack)))
      start = nullptr;
  }
  if (start == nullptr) result.failure = "placing the code: " + std::to_string(GetLastError());

  if (result.failure.empty() && injection == Injection::kExhaustUiThreadStack) {
    // The UI thread takes the new instruction pointer once its wait for a
    // message ends.
    const win32::UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT,
                                                FALSE, runner.main_thread_id()));
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    if (!thread || SuspendThread(thread.get()) == static_cast<DWORD>(-1)) {
      result.failure = "suspending the UI thread: " + std::to_string(GetLastError());
    } else {
      if (GetThreadContext(thread.get(), &context)) {
#if defined(_M_X64) || defined(__x86_64__)
        context.Rip = reinterpret_cast<DWORD64>(start);
#endif
        if (SetThreadContext(thread.get(), &context)) result.threads.push_back(runner.main_thread_id());
      }
      if (result.threads.empty()) result.failure = "redirecting the UI thread: " + std::to_string(GetLastError());
      ResumeThread(thread.get());
      PostMessageW(window, WM_NULL, 0, 0);
    }
  } else if (result.failure.empty() && injection == Injection::kExhaustNewThreadStack) {
    DWORD id = 0;
    const win32::UniqueHandle thread(CreateRemoteThread(
        process.get(), nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(start), nullptr, 0, &id));
    if (thread) {
      result.threads.push_back(id);
    } else {
      result.failure = "starting a thread in the runner: " + std::to_string(GetLastError());
    }
  } else if (result.failure.empty()) {
    // The first thread crashes and passes the handler's gate while the dump
    // writer is held; the second crashes after it, still before the writer
    // runs. Only the gate keeps the second from taking the dump over.
    // Made first: Wine makes a thread in another process through one of its
    // running threads.
    std::vector<win32::UniqueHandle> threads;
    std::vector<ULONG64> addresses;
    for (int i = 0; i < 2; ++i) {
      const ULONG64 address = reinterpret_cast<ULONG64>(start) + 0x100 * (i + 1);
      DWORD id = 0;
      win32::UniqueHandle thread(CreateRemoteThread(process.get(), nullptr, 0,
                                                    reinterpret_cast<LPTHREAD_START_ROUTINE>(address), nullptr,
                                                    CREATE_SUSPENDED, &id));
      if (!thread) {
        result.failure = "starting a thread in the runner: " + std::to_string(GetLastError());
        break;
      }
      threads.push_back(std::move(thread));
      result.threads.push_back(id);
      addresses.push_back(address);
    }
    const HeldThreads held(runner.pid(), result.threads);
    if (result.failure.empty() && held.count() == 0)
      result.failure = "holding the runner's threads: " + std::to_string(GetLastError());
    if (result.failure.empty()) {
      result.first_thread = result.threads[0];
      result.first_address = addresses[0];
      for (const win32::UniqueHandle& thread : threads) {
        ResumeThread(thread.get());
        Sleep(kCrashOrderPause);
      }
    }
  }
  return result;
}

struct InjectedCrashCase {
  const char* name;
  Injection injection;
  DWORD exception_code;
};

class CrashFromOutside : public testing::TestWithParam<InjectedCrashCase> {};

TEST_P(CrashFromOutside, LeavesOneCompleteDump) {
#if !defined(_M_X64) && !defined(__x86_64__)
  GTEST_SKIP() << "the code placed in the runner is x86-64";
#endif
  const InjectedCrashCase& c = GetParam();
  // Wine 8 raises the overflow with two pages of stack left, whatever the
  // thread's stack guarantee, and its own dispatcher needs more: the thread
  // ends before any filter runs, so no program can write a dump there.
  // Windows hands the filter the guaranteed stack.
  if (c.exception_code == static_cast<DWORD>(EXCEPTION_STACK_OVERFLOW) && UnderWine())
    GTEST_SKIP() << "Wine does not reach the unhandled-exception filter on a stack overflow";
  const std::wstring base = FreshWorkFolder(L"crash-outside");
  const std::wstring local = base + L"\\local";
  ASSERT_TRUE(CreateDirectoryW(local.c_str(), nullptr));
  RunnerProcess runner({.environment = {{L"LOCALAPPDATA", local}}});
  HWND window = runner.WaitForWindow();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(runner.WaitForTraceLine("frame"));

  const InjectedCrash crash = Inject(c.injection, runner, window);
  ASSERT_TRUE(crash.failure.empty()) << crash.failure;
  EXPECT_EQ(runner.WaitForExit(kDumpPatience), c.exception_code);

  std::vector<std::wstring> dumps;
  CollectDumps(base, dumps);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].rfind(local + L"\\CorviaTasvel\\crash_dumps\\corviatasvel_", 0), 0u) << Narrow(dumps[0]);
  const DumpFacts facts = ReadDump(dumps[0]);
  ASSERT_TRUE(facts.valid);
  EXPECT_TRUE(facts.complete);
  EXPECT_EQ(facts.exception_code, c.exception_code);
  EXPECT_NE(std::find(crash.threads.begin(), crash.threads.end(), facts.exception_thread), crash.threads.end())
      << "exception thread " << facts.exception_thread;
  if (crash.first_thread != 0) {
    EXPECT_EQ(facts.exception_thread, crash.first_thread) << "the dump names another thread than the first crash's";
    EXPECT_EQ(facts.exception_address, crash.first_address) << "the dump holds another exception than the first crash's";
  }
  EXPECT_TRUE(facts.thread_listed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashFromOutside,
    testing::Values(
        InjectedCrashCase{"stack_overflow_on_ui_thread", Injection::kExhaustUiThreadStack,
                          static_cast<DWORD>(EXCEPTION_STACK_OVERFLOW)},
        InjectedCrashCase{"stack_overflow_on_other_thread", Injection::kExhaustNewThreadStack,
                          static_cast<DWORD>(EXCEPTION_STACK_OVERFLOW)},
        InjectedCrashCase{"second_crash_before_the_dump", Injection::kSecondCrashBeforeTheDump,
                          static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)}),
    [](const testing::TestParamInfo<InjectedCrashCase>& info) { return std::string(info.param.name); });

}  // namespace
