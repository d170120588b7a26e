// The admission rule: which client image the helper talks to.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "ipc/admission.hpp"

namespace helper {
namespace {

TEST(Admission, ComparesFolderAndNameWithAsciiCaseFolding) {
  const std::string own = "C:\\Program Files\\CorviaTasvel\\helper.exe";
  struct Case {
    const char* client;
    bool admitted;
  };
  const Case cases[] = {
      {"C:\\Program Files\\CorviaTasvel\\CorviaTasvel.exe", true},
      {"c:\\PROGRAM FILES\\corviatasvel\\CORVIATASVEL.EXE", true},
      {"Z:\\Program Files\\CorviaTasvel\\CorviaTasvel.exe", false},       // other folder
      {"C:\\Program Files\\CorviaTasvel\\sub\\CorviaTasvel.exe", false},  // deeper folder
      {"C:\\Program Files\\CorviaTasvel\\Corvia.exe", false},             // other name
      {"C:\\Program Files\\CorviaTasvel\\CorviaTasvel.exe ", false},      // 17 bytes
      {"C:\\Program Files\\CorviaTasvel\\CorviaTasvel.ex", false},
      {"CorviaTasvel.exe", false},  // no folder part
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admits_client_image(c.client, own), c.admitted) << c.client;
  EXPECT_FALSE(admits_client_image("C:\\x\\CorviaTasvel.exe", "helper.exe"));
}

TEST(Admission, FoldsOnlyAsciiLetters) {
  // "Ä" (C3 84) and "ä" (C3 A4) differ; so do '[' and '{' (0x5B, 0x7B), which
  // a fold of every byte by 0x20 would wrongly equate.
  EXPECT_FALSE(admits_client_image("C:\\\xC3\x84\\CorviaTasvel.exe", "C:\\\xC3\xA4\\helper.exe"));
  EXPECT_FALSE(equal_ascii_case_insensitive("[", "{"));
  EXPECT_FALSE(equal_ascii_case_insensitive("@", "`"));
  EXPECT_TRUE(equal_ascii_case_insensitive("AzZa", "aZzA"));
  EXPECT_TRUE(admits_client_image("C:\\\xC3\x84\\CorviaTasvel.exe", "c:\\\xC3\x84\\helper.exe"));
}

// The refusal names the process as far as it could be read, and why.
TEST(Admission, RefusalDetailNamesTheProcessAndTheReason) {
  const struct {
    std::optional<unsigned long> pid;
    const char* image;
    const char* expected;
  } cases[] = {
      {4242, "C:\\x\\Other.exe", "pid 4242, image C:\\x\\Other.exe: why"},
      {4242, "", "pid 4242: why"},
      {std::nullopt, "", "pid unknown: why"},
      {0, "", "pid 0: why"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_detail(c.pid, c.image, "why"), c.expected) << c.expected;
}

}  // namespace
}  // namespace helper
