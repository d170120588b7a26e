#include "logic/crash_paths.h"

#include <gtest/gtest.h>

namespace {

TEST(CrashPaths, PortableCandidateSitsBesideTheExecutable) {
  EXPECT_EQ(runner::PortableCandidate(L"C:\\Apps\\Corvia\\CorviaTasvel.exe"), L"C:\\Apps\\Corvia\\portable");
  EXPECT_EQ(runner::PortableCandidate(L"C:\\CorviaTasvel.exe"), L"C:\\portable");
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
  EXPECT_EQ(runner::CrashFolderUnderLocalAppData(L""), L"");
}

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
  EXPECT_EQ(runner::UnixMillisecondsFromFileTime(kEpoch + 9999), 0u);
  EXPECT_EQ(runner::UnixMillisecondsFromFileTime(kEpoch + 10000), 1u);
  // 2024-01-01 00:00:00.123 UTC
  EXPECT_EQ(runner::UnixMillisecondsFromFileTime(kEpoch + 17040672001230000ULL), 1704067200123u);
  EXPECT_EQ(runner::CrashDumpPath(L"C:\\d", 1704067200123u), L"C:\\d\\corviatasvel_1704067200123.dmp");
  EXPECT_EQ(runner::CrashDumpPath(L"C:\\d", 7), L"C:\\d\\corviatasvel_7.dmp");
}

}  // namespace
