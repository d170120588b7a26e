// How a failure's text is composed, and that its OS code travels with it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <system_error>

#include "common/os_error.hpp"
#include "common/result.hpp"

namespace helper {
namespace {

// The OS error form as this platform writes it.
std::string os_form(int code) { return os_error_text(std::error_code(code, std::system_category())); }

TEST(FailureText, IsComposedFromItsParts) {
  const struct {
    const char* name;
    Failure failure;
    std::string message;
    unsigned long os_code;
  } cases[] = {
      {"context only", Failure("path must be absolute"), "path must be absolute", 0},
      {"context only keeps its own colon", Failure("Failed to open file: "), "Failed to open file: ", 0},
      {"context and code", Failure("Failed to lock file", 33), "Failed to lock file: " + os_form(33), 33},
      {"context written with its separator", Failure("Failed to lock file: ", 33),
       "Failed to lock file: " + os_form(33), 33},
      {"code alone", Failure("", 2), os_form(2), 2},
      {"context and detail", Failure("Failed to calculate SHA256", 0, "the provider failed"),
       "Failed to calculate SHA256: the provider failed", 0},
      {"detail speaks for the code", Failure("Failed to open file", 2, "not there"), "Failed to open file: not there", 2},
      {"wrapped cause", Failure("Failed to open file", Failure("", 5)), "Failed to open file: " + os_form(5), 5},
      {"wrapped twice", Failure("starting the core", Failure("Failed to open file", 5)),
       "starting the core: Failed to open file: " + os_form(5), 5},
      {"wrapped cause without a code", Failure("home_dir", Failure("is not a folder")), "home_dir: is not a folder", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure.message, c.message) << c.name;
    EXPECT_EQ(c.failure.os_code(), c.os_code) << c.name;
  }
}

TEST(FailureText, PartsStayReadable) {
  const Failure failure("Failed to lock file: ", 33, "held elsewhere");
  EXPECT_EQ(failure.context(), "Failed to lock file");
  EXPECT_EQ(failure.os_code(), 33u);
  EXPECT_EQ(failure.detail(), "held elsewhere");
}

Result<int> fails_with(unsigned long code) { return Failure("reading", code); }

Result<void> passes_on(unsigned long code) {
  auto read = fails_with(code);
  if (!read) return Failure("opening", std::move(read).failure());
  return success();
}

TEST(FailureText, TheOsCodeSurvivesMovingThroughResults) {
  const Result<void> outcome = passes_on(5);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.failure().os_code(), 5u);
  EXPECT_EQ(outcome.error(), "opening: reading: " + os_form(5));

  Result<void> moved = passes_on(32);
  const Failure taken = std::move(moved).failure();
  EXPECT_EQ(taken.os_code(), 32u);
  EXPECT_EQ(taken.message, "opening: reading: " + os_form(32));

  const Result<int> value = fails_with(2);
  EXPECT_EQ(value.failure().os_code(), 2u);
  EXPECT_EQ(Result<void>().error(), "");
}

}  // namespace
}  // namespace helper
