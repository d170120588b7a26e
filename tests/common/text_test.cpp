#include <gtest/gtest.h>

#include "common/text.hpp"

namespace helper {
namespace {

TEST(Utf8Error, DescribesTheFirstBadSequenceByItsLengthAndOffset) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"a\xC3", "incomplete utf-8 byte sequence from index 1"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xC3\xA9\xF0", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& [bytes, expected] : cases) {
    const auto checked = check_utf8(bytes);
    EXPECT_EQ(checked ? "valid" : checked.error(), expected);
  }
  EXPECT_TRUE(check_utf8(""));
  EXPECT_TRUE(check_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"));
}

TEST(Utf8Lossy, ReplacesEachBadSequence) {
  EXPECT_EQ(utf8_lossy("a\xFF" "b\xE2\x82" "c\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

TEST(WideText, ConvertsPairsAndTreatsLoneSurrogatesByMode) {
  const std::wstring pair = {L'a', static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xE9)};
  EXPECT_EQ(wide_to_utf8(pair).value(), "a\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_EQ(utf8_to_wide("a\xF0\x9F\x98\x80\xC3\xA9"), pair);

  const std::wstring lone = {L'x', static_cast<wchar_t>(0xD800), L'y', static_cast<wchar_t>(0xDC00)};
  EXPECT_FALSE(wide_to_utf8(lone).has_value());
  EXPECT_EQ(wide_to_utf8_lossy(lone), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
}

}  // namespace
}  // namespace helper
