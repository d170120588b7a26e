// The key's one parser, its generator and its text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "protocol/auth_key.hpp"

namespace helper {
namespace {

// Copies a key's bytes into a vector, so that one EXPECT_EQ can compare whole keys and print them
// when they differ.
std::vector<std::uint8_t> bytes_of(const AuthKey& key) { return {key.bytes().begin(), key.bytes().end()}; }

TEST(AuthKeyText, AcceptsEvenHexOfSixteenBytesOrMore) {
  const std::string sixteen = "000102030405060708090a0b0c0d0eFF";
  const std::vector<std::uint8_t> bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF};
  struct Case {
    std::string text;
    bool trimmed;                      // parse_trimmed rather than parse
    std::optional<std::string> error;  // nothing: the sixteen bytes
  };
  // Digits are counted before they are read: a blank between two halves makes 33 characters and is
  // reported as an odd number, not as a bad character. With "\r\n" left on there are 34, an even
  // count, so the carriage return itself is named, at zero-based position 32, after the 32 good
  // digits. The minimum applies to decoded bytes: 30 digits give 15.
  const Case cases[] = {
      {sixteen, false, std::nullopt},
      {sixteen + "\r\n", true, std::nullopt},  // as Notepad saves it
      {" \t" + sixteen + "\n\n", true, std::nullopt},
      {sixteen + "\r\n", false, "is invalid hex: Invalid character '\\r' at position 32"},
      {"", false, "is too short: 0 bytes, at least 16 are required"},
      {" \r\n", true, "is too short: 0 bytes, at least 16 are required"},
      {sixteen.substr(2), false, "is too short: 15 bytes, at least 16 are required"},
      {sixteen.substr(0, 16) + " " + sixteen.substr(16), true, "is invalid hex: Odd number of digits"},
      {sixteen + "0", false, "is invalid hex: Odd number of digits"},
      {"zz" + sixteen, false, "is invalid hex: Invalid character 'z' at position 0"},
      {sixteen + "0z", false, "is invalid hex: Invalid character 'z' at position 33"},  // after good digits
  };
  for (const auto& c : cases) {
    const auto key = c.trimmed ? AuthKey::parse_trimmed(c.text) : AuthKey::parse(c.text);
    if (c.error) {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error(), *c.error) << c.text;
    } else {
      // The text after << is evaluated only when the assertion fails, so error() is not asked of a
      // key that parsed.
      ASSERT_TRUE(key) << c.text << ": " << key.error();
      EXPECT_EQ(bytes_of(*key), bytes);
    }
  }
}

TEST(AuthKeyText, ReadsBackWhatItWrites) {
  const auto key = AuthKey::parse("00112233445566778899AABBCCDDEEFF");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->to_text().view(), "00112233445566778899aabbccddeeff");
}

TEST(AuthKeyGeneration, GivesThirtyTwoFreshBytes) {
  auto first = AuthKey::generate();
  auto second = AuthKey::generate();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->bytes().size(), 32u);
  // Two independent 32-byte keys agree with a chance of 1 in 2^256, so equality here means the
  // generator repeats itself.
  EXPECT_NE(bytes_of(*first), bytes_of(*second));
  const auto again = AuthKey::parse(first->to_text().view());
  ASSERT_TRUE(again);
  EXPECT_EQ(bytes_of(*again), bytes_of(*first));
}

TEST(AuthKeyOwner, AMovedKeyLeavesNothingBehind) {
  auto key = AuthKey::parse("009e604a6e419cd6a010ed980eea3d8a");
  ASSERT_TRUE(key);
  // Moves the key out of the result, which still counts as holding a value, so key-> below reaches
  // the emptied AuthKey.
  AuthKey moved = std::move(key).value();
  EXPECT_EQ(moved.bytes().size(), 16u);
  EXPECT_TRUE(key->bytes().empty());  // NOLINT(bugprone-use-after-move): the point of the test
}

TEST(SecretString, AMovedTextLeavesNothingBehind) {
  SecretString<char> text(std::string("short"));  // kept inside the object itself
  SecretString<char> moved = std::move(text);
  EXPECT_EQ(moved.view(), "short");
  EXPECT_TRUE(text.view().empty());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace helper
