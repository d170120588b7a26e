#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.hpp"
#include "core/service_log.hpp"
#include "protocol/records.hpp"

namespace helper {
namespace {

TEST(ServiceLog, KeepsTheLastHundredOldestFirst) {
  ServiceLog log;
  EXPECT_TRUE(log.snapshot().empty());
  for (int i = 1; i <= 101; ++i) log.append("m" + std::to_string(i));
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front(), "m2");
  EXPECT_EQ(entries.back(), "m101");
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i], "m" + std::to_string(i + 2));
  EXPECT_EQ(log.snapshot(), entries);  // a snapshot removes nothing
}

TEST(ServiceLog, StoresMessagesExactlyAsGiven) {
  ServiceLog log;
  log.append("");
  log.append("line\nwith \"quotes\" and \xFF");
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"", "line\nwith \"quotes\" and \xFF"}));
}

std::size_t escaped_size(std::string_view text) {
  std::string out;
  append_json_escaped(out, text);
  return out.size();
}

std::string repeated_to_a_mebibyte(std::string_view unit) {
  std::string text;
  while (text.size() < 1048576) text.append(unit);
  return text;
}

// A full log of the longest entries of each kind still reads back in one
// response frame, measured through the encoder the helper answers with.
TEST(ServiceLog, AFullLogOfLongEntriesFitsOneResponseFrame) {
  const std::string_view kMarker = " [truncated]";
  const char* const units[] = {"\x01", "a", "\"", "\xC3\xA9" /* é */, "\xE2\x82\xAC" /* € */,
                               "\xF0\x9D\x84\x9E" /* U+1D11E */, "a\xC3\xA9\x01"};
  for (const char* unit : units) {
    SCOPED_TRACE(testing::PrintToString(std::string(unit)));
    const std::string message = repeated_to_a_mebibyte(unit);
    ServiceLog log;
    for (std::size_t i = 0; i < ServiceLog::kCapacity; ++i) log.append(message);
    const auto entries = log.snapshot();
    ASSERT_EQ(entries.size(), ServiceLog::kCapacity);
    for (const auto& entry : entries) {
      ASSERT_TRUE(entry.ends_with(kMarker));
      ASSERT_TRUE(message.starts_with(std::string_view(entry).substr(0, entry.size() - kMarker.size())));
      // Full up to the last whole character that fits: a 4-byte one or a \u00xx escape at most is left out.
      ASSERT_LE(escaped_size(entry), MAX_LOG_ENTRY_JSON_BYTES);
      ASSERT_GT(escaped_size(entry), MAX_LOG_ENTRY_JSON_BYTES - 6);
    }
    const auto response = try_encode_response(ok_response("0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", entries));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_LT(response.value().size(), MAX_FRAME_LEN);
  }
}

TEST(CapLogEntry, CutsWholeCharactersToTheBound) {
  constexpr std::size_t kBound = MAX_LOG_ENTRY_JSON_BYTES;
  const std::string kMarker = " [truncated]";
  const std::size_t budget = kBound - kMarker.size();
  const auto a = [](std::size_t count) { return std::string(count, 'a'); };
  const std::string tail = a(20);
  const struct {
    const char* name;
    std::string message;
    std::string expected;
  } cases[] = {
      {"exactly at the bound", a(kBound), a(kBound)},
      {"one byte over", a(kBound + 1), a(budget) + kMarker},
      {"escapes exactly at the bound", std::string(kBound / 2, '\n'), std::string(kBound / 2, '\n')},
      {"escapes one byte over", std::string(kBound / 2, '\n') + "a", std::string(budget / 2, '\n') + kMarker},
      {"2-byte character across the cut", a(budget - 1) + "\xC3\xA9" + tail, a(budget - 1) + kMarker},
      {"3-byte character across the cut", a(budget - 2) + "\xE2\x82\xAC" + tail, a(budget - 2) + kMarker},
      {"3-byte character, one byte past", a(budget - 1) + "\xE2\x82\xAC" + tail, a(budget - 1) + kMarker},
      {"4-byte character across the cut", a(budget - 3) + "\xF0\x9D\x84\x9E" + tail, a(budget - 3) + kMarker},
      {"4-byte character ending at the cut", a(budget - 4) + "\xF0\x9D\x84\x9E" + tail,
       a(budget - 4) + "\xF0\x9D\x84\x9E" + kMarker},
      {"\\u00xx escape across the cut", a(budget - 5) + "\x01" + tail, a(budget - 5) + kMarker},
      {"\\u00xx escape ending at the cut", a(budget - 6) + "\x01" + tail, a(budget - 6) + "\x01" + kMarker},
      {"invalid byte is a character of its own", a(budget - 1) + "\xFF" + tail, a(budget - 1) + "\xFF" + kMarker},
      {"short invalid text is kept", "\xFF", "\xFF"},
  };
  for (const auto& c : cases) {
    const std::string capped = cap_log_entry(c.message);
    EXPECT_EQ(capped, c.expected) << c.name;
    EXPECT_LE(escaped_size(capped), kBound) << c.name;
  }
  // The log holds what it is given, so a cut entry must not keep the long
  // message's storage alive.
  EXPECT_LT(cap_log_entry(a(1048576)).capacity(), 2 * kBound);
}

// Repeats of the newest counted message become one entry; anything between
// two of them, or a plain entry of the same text, starts a new one.
TEST(ServiceLog, CountsRepeatsOfTheNewestCountedMessage) {
  constexpr char kRefused[] = "Rejected unauthorized pipe client process";
  const struct {
    const char* name;
    std::vector<std::string> appends;  // "+" before a counted message
    std::vector<std::string> expected;
  } cases[] = {
      {"once", {"+r"}, {"r"}},
      {"three times", {"+r", "+r", "+r"}, {"r (3 times)"}},
      {"interrupted", {"+r", "+r", "other", "+r"}, {"r (2 times)", "other", "r"}},
      {"a plain entry of the same text is not counted", {"r", "+r", "+r"}, {"r", "r (2 times)"}},
      {"a plain entry after counted ones stands alone", {"+r", "+r", "r"}, {"r (2 times)", "r"}},
      {"another counted message", {"+r", "+s", "+s"}, {"r", "s (2 times)"}},
  };
  for (const auto& c : cases) {
    ServiceLog log;
    for (const auto& append : c.appends) {
      const std::string message = append.starts_with('+') ? append.substr(1) : append;
      if (append.starts_with('+')) {
        log.append_counted(message == "r" ? kRefused : message);
      } else {
        log.append(message == "r" ? kRefused : message);
      }
    }
    std::vector<std::string> expected;
    for (std::string entry : c.expected) {
      if (entry.starts_with('r')) entry.replace(0, 1, kRefused);
      expected.push_back(entry);
    }
    EXPECT_EQ(log.snapshot(), expected) << c.name;
  }
}

// Counting goes by the message alone: refusals of different processes, each
// with its own detail, still share one entry, which shows the newest detail.
TEST(ServiceLog, CountsRepeatsWhateverTheirDetail) {
  constexpr char kRefused[] = "Rejected unauthorized pipe client process";
  const struct {
    const char* name;
    std::vector<const char*> details;
    std::string expected;
  } cases[] = {
      {"once", {"pid 7, C:\\a.exe: refused"}, std::string(kRefused) + ": pid 7, C:\\a.exe: refused"},
      {"twice, different processes", {"pid 7: refused", "pid 8: refused"},
       std::string(kRefused) + " (2 times), the last: pid 8: refused"},
      {"detail, then none", {"pid 7: refused", ""}, std::string(kRefused) + " (2 times)"},
  };
  for (const auto& c : cases) {
    ServiceLog log;
    log.append("earlier");
    for (const char* detail : c.details) log.append_counted(kRefused, detail);
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"earlier", c.expected})) << c.name;
  }
}

// A flood of refused clients leaves what was logged before it in place.
TEST(ServiceLog, ARefusalFloodKeepsTheEarlierEntries) {
  ServiceLog log;
  std::vector<std::string> earlier;
  for (int i = 0; i < 99; ++i) earlier.push_back("entry " + std::to_string(i));
  for (const auto& entry : earlier) log.append(entry);
  for (int i = 0; i < 500; ++i) log.append_counted("Rejected unauthorized pipe client process");
  auto expected = earlier;
  expected.push_back("Rejected unauthorized pipe client process (500 times)");
  EXPECT_EQ(log.snapshot(), expected);
}

TEST(ServiceLog, ConcurrentAppendsKeepEveryThreadsOrder) {
  ServiceLog log;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) log.append(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& thread : threads) thread.join();
  const auto entries = log.snapshot();
  ASSERT_EQ(entries.size(), ServiceLog::kCapacity);
  std::vector<int> last(kThreads, -1);
  for (const auto& entry : entries) {
    const int thread = std::stoi(entry.substr(0, entry.find(':')));
    const int index = std::stoi(entry.substr(entry.find(':') + 1));
    EXPECT_GT(index, last[thread]);
    last[thread] = index;
  }
}

}  // namespace
}  // namespace helper
