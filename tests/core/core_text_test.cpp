#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/checks.hpp"
#include "core/command_line.hpp"
#include "core/exit_status.hpp"
#include "core/line_splitter.hpp"
#include "core/process_names.hpp"
#include "common/text.hpp"

namespace helper {
namespace {

using namespace std::string_literals;

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  const struct {
    std::wstring arg;
    std::wstring expected;
  } cases[] = {
      {L"7890", L"\"C:\\core\\core.exe\" 7890"},
      {L"C:\\run\\core.sock", L"\"C:\\core\\core.exe\" C:\\run\\core.sock"},
      {L"C:\\run dir\\core.sock", L"\"C:\\core\\core.exe\" \"C:\\run dir\\core.sock\""},
      {L"C:\\run dir\\", L"\"C:\\core\\core.exe\" \"C:\\run dir\\\\\""},
      {L"C:\\a b\\\\", L"\"C:\\core\\core.exe\" \"C:\\a b\\\\\\\\\""},
      {L"a\tb", L"\"C:\\core\\core.exe\" \"a\tb\""},
      {L"", L"\"C:\\core\\core.exe\" \"\""},
      {L"a \\\"b", L"\"C:\\core\\core.exe\" \"a \\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(build_command_line(L"C:\\core\\core.exe", c.arg), c.expected);
}

std::vector<std::wstring> entries_of(const std::wstring& block) {
  return split_environment_block(block.c_str());
}

TEST(EnvironmentBlock, SplitsAtTheFirstEqualsAfterTheFirstCharacter) {
  const std::wstring block = L"=C:=C:\\dir\0PATH=C:\\a=b\0\0"s;
  EXPECT_EQ(entries_of(block), (std::vector<std::wstring>{L"=C:=C:\\dir", L"PATH=C:\\a=b"}));
  EXPECT_TRUE(split_environment_block(nullptr).empty());
}

TEST(EnvironmentBlock, SetsSafePathsAndSortsWithoutCase) {
  const std::vector<std::wstring> entries = {L"windir=C:\\Windows", L"safe_paths=C:\\old", L"Path=C:\\bin",
                                             L"=C:=C:\\", L"SAFEX=1", L"alpha=1"};
  const std::wstring block = build_environment_block(entries, L"SAFE_PATHS", L"C:\\home dir");
  // '_' sorts after the letters, as in the upper-case order Windows uses.
  const std::wstring expected =
      L"=C:=C:\\\0alpha=1\0Path=C:\\bin\0SAFEX=1\0SAFE_PATHS=C:\\home dir\0windir=C:\\Windows\0\0"s;
  EXPECT_EQ(block, expected);
}

TEST(EnvironmentBlock, AddsSafePathsToAnEmptyEnvironment) {
  EXPECT_EQ(build_environment_block({}, L"SAFE_PATHS", L"C:\\h"), L"SAFE_PATHS=C:\\h\0\0"s);
}

TEST(DigestMessage, NamesBothDigests) {
  EXPECT_EQ(digest_mismatch_message("ab", "cd"),
            "The SHA256 hash of the program requesting execution is: ab. The helper program only allows execution "
            "of applications with the SHA256 hash: cd.");
}

TEST(ExitStatus, HexadecimalOnlyWithTheTopBit) {
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(0x7FFFFFFF), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(0xC0000005), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(0x80000000), "exit code: 0x80000000");
  EXPECT_EQ(exit_status_text(0xFFFFFFFF), "exit code: 0xffffffff");
}

std::vector<std::string> split_all(const std::vector<std::string>& chunks) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  for (const auto& chunk : chunks)
    for (auto& line : splitter.feed(chunk)) lines.push_back(line);
  if (auto last = splitter.finish()) lines.push_back(*last);
  return lines;
}

TEST(LineSplitter, KeepsEveryLineInOrder) {
  const std::vector<std::string> expected = {"a", "b", "", "c"};
  EXPECT_EQ(split_all({"a\r\nb\n\nc"}), expected);
  // The same stream cut at every awkward point, one byte at a time.
  EXPECT_EQ(split_all({"a", "\r", "\n", "b", "\n", "\n", "c"}), expected);
}

TEST(LineSplitter, RemovesOnlyOneCarriageReturnBeforeTheFeed) {
  EXPECT_EQ(split_all({"a\r\r\n\rb\n"}), (std::vector<std::string>{"a\r", "\rb"}));
  EXPECT_EQ(split_all({"tail\r"}), (std::vector<std::string>{"tail\r"}));
  EXPECT_TRUE(split_all({}).empty());
  EXPECT_EQ(split_all({"\n"}), (std::vector<std::string>{""}));
}

// Lines from the same stream, however its bytes are grouped into reads:
// all at once, one byte at a time, and in two reads cut at every point.
std::vector<std::string> split_every_way(std::size_t max_line_bytes, const std::string& stream) {
  const auto split = [&](const std::vector<std::string_view>& reads) {
    LineSplitter splitter(max_line_bytes);
    std::vector<std::string> lines;
    for (const auto read : reads)
      for (auto& line : splitter.feed(read)) lines.push_back(line);
    if (auto last = splitter.finish()) lines.push_back(*last);
    return lines;
  };
  const std::string_view all(stream);
  const auto whole = split({all});
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(split(bytes), whole) << "one byte at a time";
  for (std::size_t at = 0; at <= all.size(); ++at)
    EXPECT_EQ(split({all.substr(0, at), all.substr(at)}), whole) << "two reads cut at " << at;
  return whole;
}

TEST(LineSplitter, CutsLongLinesAtWholeCharacters) {
  using Lines = std::vector<std::string>;
  const struct {
    const char* name;
    std::string stream;
    Lines expected;
  } cases[] = {
      {"cut inside ASCII", "0123456789\nok\n", Lines{"01234567", "ok"}},
      {"exactly the bound", "01234567\n", Lines{"01234567"}},
      {"exactly the bound and a carriage return", "01234567\r\n", Lines{"01234567"}},
      {"cut line keeps its carriage return", "0123456\r89\n", Lines{"0123456\r"}},
      {"the line after a cut line is intact", "0123456789abcdef\nnext\r\n", Lines{"01234567", "next"}},
      {"an empty line after a cut line", "0123456789\n\n", Lines{"01234567", ""}},
      {"a cut line much longer than the bound", std::string(1000, 'x') + "\nafter", Lines{"xxxxxxxx", "after"}},
      {"a cut line the stream ends in", "0123456789", Lines{"01234567"}},
      {"2-byte character across the cut", "0123456\xC3\xA9x\n", Lines{"0123456"}},
      {"2-byte character ending at the cut", "012345\xC3\xA9x\n", Lines{"012345\xC3\xA9"}},
      {"3-byte character, one byte kept", "0123456\xE2\x82\xAC\n", Lines{"0123456"}},
      {"3-byte character, two bytes kept", "012345\xE2\x82\xAC\n", Lines{"012345"}},
      {"4-byte character, three bytes kept", "01234\xF0\x9D\x84\x9E\n", Lines{"01234"}},
      {"4-byte character ending at the cut", "0123\xF0\x9D\x84\x9Ex\n", Lines{"0123\xF0\x9D\x84\x9E"}},
      {"an invalid byte is not a lead", "0123456\xFFxx\n", Lines{"0123456\xEF\xBF\xBD"}},
      {"stray continuation bytes are each replaced", "0123\x80\x80\x80\x80x\n",
       Lines{"0123\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"short lines lose one carriage return", "a\r\r\n\rb\n", Lines{"a\r", "\rb"}},
      {"a short last line keeps its carriage return", "tail\r", Lines{"tail\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_every_way(8, c.stream), c.expected);
  }
}

// A line that is not UTF-8 costs only itself: its bad sequences become
// U+FFFD and every later line still comes out.
TEST(LineSplitter, ReplacesInvalidUtf8AndGoesOn) {
  using Lines = std::vector<std::string>;
  const std::string bad = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string stream;
    Lines expected;
  } cases[] = {
      {"a lone invalid byte", "a\xFF" "b\nnext\n", Lines{"a" + bad + "b", "next"}},
      {"a line of nothing but invalid bytes", "\xFE\xFF\nnext\n", Lines{bad + bad, "next"}},
      {"a sequence cut by the line feed", "ab\xE2\x82\nnext\n", Lines{"ab" + bad, "next"}},
      {"a sequence cut by the end of the stream", "ok\n\xF0\x9D", Lines{"ok", bad}},
      {"an encoded surrogate", "\xED\xA0\x80\nnext\n", Lines{bad + bad + bad, "next"}},
      {"an overlong encoding", "\xC0\xAF\nnext\n", Lines{bad + bad, "next"}},
      {"valid characters around a bad one", "\xC3\xA9\x80\xE2\x82\xAC\n",
       Lines{"\xC3\xA9" + bad + "\xE2\x82\xAC"}},
      {"many bad lines, then good ones", "\xFF\n\xFF\n\xFF\nlast\r\n", Lines{bad, bad, bad, "last"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Lines lines = split_every_way(64, c.stream);
    EXPECT_EQ(lines, c.expected);
    for (const auto& line : lines) EXPECT_TRUE(check_utf8(line)) << line;
  }
}

TEST(LineSplitter, BoundsLinesToSixtyFourKibibytesByDefault) {
  LineSplitter splitter;
  const auto lines = splitter.feed(std::string(100000, 'x'));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 65536u);
  EXPECT_TRUE(splitter.feed(std::string(100000, 'x') + "\n").empty()) << "the rest of the cut line is dropped";
  EXPECT_EQ(splitter.feed("next\n"), (std::vector<std::string>{"next"}));
}

TEST(ProcessNames, FoldOnlyAsciiLetters) {
  const struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"CorviaTasvelCore.exe", true},
      {"corviatasvelcore.exe", true},
      {"CORVIATASVELDEVCORE.EXE", true},
      {"CorviaTasvelDevCore.exe", true},
      {"CorviaTasvelCore", false},
      {"C:\\Program Files\\CorviaTasvel\\CorviaTasvelCore.exe", false},
      {"CorviaTasvelCore.exe ", false},
      {"notepad.exe", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_process_name(c.name), c.allowed) << c.name;
  // Same length in bytes is required, and nothing beyond A-Z is folded.
  EXPECT_TRUE(equal_ascii_case_insensitive("A\xC3\x84", "a\xC3\x84"));
  EXPECT_FALSE(equal_ascii_case_insensitive("\xC3\x84", "\xC3\xA4"));
}

}  // namespace
}  // namespace helper
