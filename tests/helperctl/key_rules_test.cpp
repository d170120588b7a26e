// helperctl's key decisions: which source wins, how a key file reads, and
// when the machine set-up keeps a key file it finds.
#include <gtest/gtest.h>

#include <string>

#include "key_rules.hpp"

namespace helperctl {
namespace {

TEST(KeySource, EnvironmentThenOptionThenMachineFile) {
  EXPECT_EQ(key_source(true, true), KeySource::Environment);
  EXPECT_EQ(key_source(true, false), KeySource::Environment);
  EXPECT_EQ(key_source(false, true), KeySource::KeyFileOption);
  EXPECT_EQ(key_source(false, false), KeySource::MachineKeyFile);
}

TEST(KeyText, AcceptsHexWithSurroundingSpaceOnly) {
  const std::string sixteen = "000102030405060708090a0b0c0d0eFF";
  const std::vector<std::uint8_t> bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF};
  struct Case {
    std::string text;
    std::optional<std::string> error;  // nothing: the sixteen bytes
  };
  const Case cases[] = {
      {sixteen, std::nullopt},
      {sixteen + "\r\n", std::nullopt},  // as Notepad saves it
      {" \t" + sixteen + "\n\n", std::nullopt},
      {"", "is empty"},
      {" \r\n", "is empty"},
      {sixteen.substr(2), "is too short: at least 16 bytes are required"},
      {sixteen.substr(0, 16) + " " + sixteen.substr(16), "is not hexadecimal"},  // space inside
      {sixteen + "0", "is not hexadecimal"},
      // The failure must not quote the key, not even its first wrong digit.
      {"s3cr" + sixteen, "is not hexadecimal"},
  };
  for (const auto& c : cases) {
    const auto key = parse_key_text(c.text);
    if (c.error) {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(key) << c.text << ": " << key.error();
      EXPECT_EQ(*key, bytes);
    }
  }
}

TEST(MachineKeyFile, KeptOnlyWhenAnAdministratorCouldHaveWrittenIt) {
  struct Case {
    FoundKeyFile found;
    KeyFileAction action;
    const char* what;
  };
  const Case cases[] = {
      {{false, false, false, false}, KeyFileAction::Create, "nothing there"},
      {{true, true, true, true}, KeyFileAction::Reuse, "the installer's own file"},
      {{true, true, false, true}, KeyFileAction::Replace, "planted by a user before the first install"},
      {{true, false, true, true}, KeyFileAction::Replace, "a link to a file an administrator owns"},
      {{true, true, true, false}, KeyFileAction::Replace, "damaged"},
      {{true, false, false, false}, KeyFileAction::Replace, "unreadable"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_file_action(c.found), c.action) << c.what;
}

}  // namespace
}  // namespace helperctl
