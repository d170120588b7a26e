// Error log naming, key loading and worker count: the decisions the service
// makes before touching the system.
#include <gtest/gtest.h>

#include "service/configuration.hpp"
#include "service/error_log.hpp"

namespace helper {
namespace {

// The match is case-sensitive: "helperDev" selects the dev file, "helperdev" does not.
TEST(ErrorLog, NamesTheFileByDevInTheServiceName) {
  EXPECT_EQ(error_log_file_name("helperDev"), "corviatasvel_dev_helper_error.log");
  EXPECT_EQ(error_log_file_name("CorviaTasvelHelperService"), "corviatasvel_helper_error.log");
  EXPECT_EQ(error_log_file_name("helperdev"), "corviatasvel_helper_error.log");
}

// File times count 100 ns ticks from 1601, and 116444736000000000 is the start of 1970. Adding
// 19999999 ticks is just under two seconds, so 1; an earlier time gives 0 rather than a wrapped
// unsigned value.
TEST(ErrorLog, FormatsTheLineFromTheFileTime) {
  EXPECT_EQ(error_log_line(1700000000, "IO error in winapi call"), "[1700000000] service error: IO error in winapi call\n");
  EXPECT_EQ(filetime_to_unix_seconds(116444736000000000ULL), 0u);
  EXPECT_EQ(filetime_to_unix_seconds(116444736000000000ULL + 19999999ULL), 1u);  // truncated
  EXPECT_EQ(filetime_to_unix_seconds(5), 0u);                                     // before 1970
}

TEST(KeyLoading, LogsEachOutcomeAndRemovesTheVariableOnceRead) {
  // 32 digits in mixed case, so the last byte also checks that upper-case hex is accepted. The
  // cases below derive from it: "00zz" in front keeps the count even, so the bad character is what
  // gets reported, while a trailing newline makes 33 characters and the odd count is reported
  // first. Dropping two digits leaves 15 bytes, one below the minimum.
  const std::string sixteen_bytes = "000102030405060708090a0b0c0d0eFF";
  const std::vector<std::uint8_t> key_bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF};
  struct Case {
    std::optional<std::string> variable;
    std::string log_entry;
    bool key;
    // True for every variable that is set, even when its value is rejected; only an unset one
    // leaves nothing to remove.
    bool removed;
  };
  const Case cases[] = {
      {std::nullopt, "HELPER_AUTH_KEY not set, helper requests will fail auth", false, false},
      {"abc", "HELPER_AUTH_KEY is invalid hex: Odd number of digits", false, true},
      {"00zz" + sixteen_bytes, "HELPER_AUTH_KEY is invalid hex: Invalid character 'z' at position 2", false, true},
      // The service takes the variable as it stands: white space is no digit.
      {sixteen_bytes + "\n", "HELPER_AUTH_KEY is invalid hex: Odd number of digits", false, true},
      // Short keys, the empty one above all, would make signatures forgeable.
      {"", "HELPER_AUTH_KEY is too short: 0 bytes, at least 16 are required", false, true},
      {"00fFa0", "HELPER_AUTH_KEY is too short: 3 bytes, at least 16 are required", false, true},
      {sixteen_bytes.substr(2), "HELPER_AUTH_KEY is too short: 15 bytes, at least 16 are required", false, true},
      {sixteen_bytes, "Auth key initialized", true, true},
  };
  for (const auto& c : cases) {
    const auto plan = plan_key_load(c.variable);
    EXPECT_EQ(plan.log_entry, c.log_entry) << c.variable.value_or("<unset>");
    // Must be an ASSERT: the byte comparison below dereferences plan.key, which has to hold a
    // value by then.
    ASSERT_EQ(plan.key.has_value(), c.key) << c.variable.value_or("<unset>");
    if (c.key) {
      EXPECT_EQ(std::vector<std::uint8_t>(plan.key->bytes().begin(), plan.key->bytes().end()), key_bytes);
    }
    EXPECT_EQ(plan.remove_variable, c.removed) << c.variable.value_or("<unset>");
  }
}

// An override is taken up to 1024; 1025, zero, signs, spaces, trailing characters and an empty
// value fall back to the processor count. A processor count of 0 still yields one worker.
TEST(Runtime, WorkerCountOverride) {
  struct Case {
    std::optional<std::string> variable;
    unsigned processors;
    std::size_t count;
  };
  const Case cases[] = {
      {std::nullopt, 4, 4}, {std::nullopt, 0, 1}, {"2", 8, 2},  {"1024", 2, 1024}, {"1025", 2, 2},
      {"0", 2, 2},          {"-1", 2, 2},         {"3x", 2, 2}, {"", 2, 2},         {" 3", 2, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(worker_thread_count(c.variable, c.processors), c.count) << c.variable.value_or("<unset>");
}

}  // namespace
}  // namespace helper
