/*
 * Checks how a pipe name, a service name and the development mode follow from optional variables
 * and from the stem of a program's path. The functions take these facts as arguments, so the
 * tables need no real environment or files. A variable that is set but empty is told apart from
 * one that is not set.
 */
#include "protocol/names.hpp"

#include <gtest/gtest.h>

namespace helper {
namespace {

TEST(PipeName, UsesTheVariableVerbatim) {
  EXPECT_EQ(resolve_pipe_name(std::nullopt), "\\\\.\\pipe\\CorviaTasvel.Helper");
  EXPECT_EQ(resolve_pipe_name("not a pipe"), "not a pipe");
  EXPECT_EQ(resolve_pipe_name(""), "");
}

// A backslash, a slash and a drive's colon each end the folder part. The last dot starts the
// extension unless it is the first character, so "..x" gives "." and ".profile" stays whole, while
// ".." gives nothing.
TEST(FileStem, TakesTheLastComponentWithoutItsLastExtension) {
  struct Case {
    const wchar_t* path;
    std::optional<std::wstring> stem;
  };
  const Case cases[] = {
      {L"C:\\Program Files\\CorviaTasvel\\helper.exe", L"helper"},
      {L"C:\\x\\helper.Dev.exe", L"helper.Dev"},
      {L"Z:/tmp/helperDev.exe", L"helperDev"},
      {L"C:\\x\\.profile", L".profile"},
      {L"C:\\x\\..x", L"."},
      {L"C:\\x\\noextension", L"noextension"},
      {L"C:\\x\\trailingdot.", L"trailingdot"},
      {L"C:helper.exe", L"helper"},
      {L"C:\\x\\", std::nullopt},
      {L"C:\\x\\..", std::nullopt},
      {L"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stem(c.path), c.stem) << std::wstring(c.path).size();
}

struct IdentityCase {
  const char* label;
  IdentityFacts facts;
  std::string service_name;
  bool dev_mode;
};

// A case-sensitive "Dev" in either variable or in the stem turns development mode on, even when
// another fact supplies the name. The stem names the service only if it contains "Dev"; a name
// variable that is set wins, even when empty.
TEST(Identity, ResolvesNameAndDevelopmentMode) {
  const IdentityCase cases[] = {
      {"nothing known", {}, DEFAULT_SERVICE_NAME, false},
      {"plain stem", {std::nullopt, std::nullopt, "helper"}, DEFAULT_SERVICE_NAME, false},
      {"Dev stem", {std::nullopt, std::nullopt, "helperDev"}, "helperDev", true},
      {"dotted Dev stem", {std::nullopt, std::nullopt, "helper.Dev"}, "helper.Dev", true},
      {"lower-case dev", {std::nullopt, std::nullopt, "helperdev"}, DEFAULT_SERVICE_NAME, false},
      {"variable wins over stem", {"Custom", std::nullopt, "helperDev"}, "Custom", true},
      {"empty variable used as is", {"", std::nullopt, "helperDev"}, "", true},
      {"Dev in the name variable", {"MyDevHelper", std::nullopt, "helper"}, "MyDevHelper", true},
      {"Dev in the pipe variable only", {std::nullopt, "\\\\.\\pipe\\CorviaTasvelDev", "helper"},
       DEFAULT_SERVICE_NAME, true},
      {"pipe without Dev", {std::nullopt, "\\\\.\\pipe\\other", "helper"}, DEFAULT_SERVICE_NAME, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_service_name(c.facts), c.service_name) << c.label;
    EXPECT_EQ(resolve_dev_mode(c.facts), c.dev_mode) << c.label;
  }
}

}  // namespace
}  // namespace helper
