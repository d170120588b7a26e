/*
 * Pins down how a crash dump gets its folder, its time stamp and its file name. A folder comes
 * from the executable's path or from local app data, a length check limits it, and a file time
 * turned into Unix milliseconds completes the name. The full path can be built as a string or
 * written into a caller's buffer, and the last test holds both forms to the same text. The tests
 * share no state, so they can run in any order.
 */
#include "logic/crash_paths.h"

#include <gtest/gtest.h>

namespace {

TEST(CrashPaths, PortableCandidateSitsBesideTheExecutable) {
  EXPECT_EQ(runner::PortableCandidate(L"C:\\Apps\\Corvia\\CorviaTasvel.exe"), L"C:\\Apps\\Corvia\\portable");
  EXPECT_EQ(runner::PortableCandidate(L"C:\\CorviaTasvel.exe"), L"C:\\portable");
  // Without a backslash there is no folder to sit beside, so the answer is empty and not a
  // relative path.
  EXPECT_EQ(runner::PortableCandidate(L"CorviaTasvel.exe"), L"");
  // Forward slashes are not separators here.
  EXPECT_EQ(runner::PortableCandidate(L"C:\\a/b/CorviaTasvel.exe"), L"C:\\portable");
}

TEST(CrashPaths, LocalAppDataGetsExactlyOneBackslash) {
  EXPECT_EQ(runner::CrashFolderUnderLocalAppData(L"C:\\Users\\u\\AppData\\Local"),
            L"C:\\Users\\u\\AppData\\Local\\CorviaTasvel\\crash_dumps");
  EXPECT_EQ(runner::CrashFolderUnderLocalAppData(L"C:\\Users\\u\\AppData\\Local\\"),
            L"C:\\Users\\u\\AppData\\Local\\CorviaTasvel\\crash_dumps");
  EXPECT_EQ(runner::CrashFolderUnderLocalAppData(L"D:\\"), L"D:\\CorviaTasvel\\crash_dumps");
  // An empty base must stay empty: with the suffix added, it would name a folder at the root of
  // the current drive.
  EXPECT_EQ(runner::CrashFolderUnderLocalAppData(L""), L"");
}

// The length leaves out the NUL, so 259 characters fill a buffer of 260. Zero is refused too.
TEST(CrashPaths, PathBufferHoldsLessThan260Characters) {
  EXPECT_FALSE(runner::FitsPathBuffer(0));
  EXPECT_TRUE(runner::FitsPathBuffer(1));
  EXPECT_TRUE(runner::FitsPathBuffer(259));
  EXPECT_FALSE(runner::FitsPathBuffer(260));
  EXPECT_FALSE(runner::FitsPathBuffer(1000));
}

TEST(CrashPaths, FileNameCarriesMillisecondsSince1970) {
  constexpr std::uint64_t kEpoch = 116444736000000000ULL;
  EXPECT_EQ(runner::UnixMillisecondsFromFileTime(kEpoch), 0u);
  // File times count units of 100 nanoseconds, 10000 to a millisecond, and a part of a millisecond
  // is dropped.
  EXPECT_EQ(runner::UnixMillisecondsFromFileTime(kEpoch + 9999), 0u);
  EXPECT_EQ(runner::UnixMillisecondsFromFileTime(kEpoch + 10000), 1u);
  // 2024-01-01 00:00:00.123 UTC
  EXPECT_EQ(runner::UnixMillisecondsFromFileTime(kEpoch + 17040672001230000ULL), 1704067200123u);
  EXPECT_EQ(runner::CrashDumpPath(L"C:\\d", 1704067200123u), L"C:\\d\\corviatasvel_1704067200123.dmp");
  EXPECT_EQ(runner::CrashDumpPath(L"C:\\d", 7), L"C:\\d\\corviatasvel_7.dmp");
}

// The crash filter's form writes into a fixed buffer: it must fill it exactly
// to the last character and refuse, leaving an empty string, one short.
TEST(CrashPaths, FixedBufferTakesThePathWithItsNulOrNothing) {
  const std::wstring folder(runner::kPathBufferLength - 1, L'f');
  struct {
    const char* name;
    std::wstring_view folder;
    std::uint64_t milliseconds;
    // Counted with the NUL: "C:\d\corviatasvel_7.dmp" has 23 characters, so 24 is the smallest
    // capacity that works.
    std::size_t capacity;
    const wchar_t* expected;  // null: refused
  } const cases[] = {
      {"exact_fit", L"C:\\d", 7, 24, L"C:\\d\\corviatasvel_7.dmp"},
      {"one_short_of_the_nul", L"C:\\d", 7, 23, nullptr},
      {"zero_milliseconds", L"C:\\d", 0, 64, L"C:\\d\\corviatasvel_0.dmp"},
      {"largest_stamp", L"D:", UINT64_MAX, 64, L"D:\\corviatasvel_18446744073709551615.dmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler shows what was written: a missing NUL would let '#' into the compared text, and a
    // refusal must have replaced the first one.
    std::wstring buffer(runner::kCrashDumpPathCapacity + 8, L'#');
    const bool written = runner::WriteCrashDumpPath(c.folder, c.milliseconds, buffer.data(), c.capacity);
    if (c.expected == nullptr) {
      EXPECT_FALSE(written);
      EXPECT_EQ(buffer[0], L'\0');
      continue;
    }
    ASSERT_TRUE(written);
    EXPECT_EQ(std::wstring(buffer.c_str()), c.expected);
    EXPECT_EQ(std::wstring(buffer.c_str()), runner::CrashDumpPath(c.folder, c.milliseconds));
  }
  // A folder that fits a path buffer always leaves room for the name.
  std::wstring buffer(runner::kCrashDumpPathCapacity, L'#');
  // The longest case: a folder one short of the path buffer's length and a stamp of 20 digits.
  EXPECT_TRUE(runner::WriteCrashDumpPath(folder, UINT64_MAX, buffer.data(), buffer.size()));
  EXPECT_EQ(std::wstring(buffer.c_str()), runner::CrashDumpPath(folder, UINT64_MAX));
}

}  // namespace
