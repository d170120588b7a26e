// Who may act on a core another user started, and what of the log each
// reader gets back.
#include "core/ownership.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/service_log.hpp"

namespace helper {
namespace {

const ClientPrincipal kAlice{"S-1-5-21-7-1001", 1, false};
const ClientPrincipal kAliceElsewhere{"S-1-5-21-7-1001", 3, false};
const ClientPrincipal kBob{"S-1-5-21-7-1002", 2, false};
const ClientPrincipal kAdmin{"S-1-5-21-7-500", 4, true};
const ClientPrincipal kNobody{"", 1, false};

constexpr CoreAction kEveryAction[] = {CoreAction::stop, CoreAction::replace, CoreAction::reprioritise,
                                       CoreAction::read_output, CoreAction::stop_service};

TEST(CoreOwnership, TheOwnerAnAdministratorOrAnyoneAfterTheOwnersSessionMayAct) {
  const struct {
    const char* name;
    ClientPrincipal owner;
    bool owner_session_alive;
    ClientPrincipal requester;
    bool allowed;
  } cases[] = {
      {"the owner", kAlice, true, kAlice, true},
      {"the owner from another session", kAlice, true, kAliceElsewhere, true},
      {"another user", kAlice, true, kBob, false},
      {"an administrator", kAlice, true, kAdmin, true},
      {"another user once the owner's session ended", kAlice, false, kBob, true},
      {"the owner, a core of an administrator", kAdmin, true, kBob, false},
      // An empty SID is nobody's, not everyone's.
      {"an empty SID against an empty owner", kNobody, true, kNobody, false},
      {"an empty SID against a real owner", kAlice, true, kNobody, false},
      {"a real user against an empty owner", kNobody, true, kAlice, false},
      {"a SID that differs in case only", kAlice, true, ClientPrincipal{"s-1-5-21-7-1001", 1, false}, false},
  };
  for (const auto& c : cases) {
    for (const CoreAction action : kEveryAction) {
      const Result<void> outcome = may_act_on_core(c.owner, c.owner_session_alive, c.requester, action);
      EXPECT_EQ(outcome.ok(), c.allowed) << c.name << ", action " << static_cast<int>(action);
      if (!outcome) {
        EXPECT_EQ(outcome.error(), core_refusal(action)) << c.name;
      }
    }
  }
}

// One message per action, and none names the owner or anything of the core.
TEST(CoreOwnership, EachActionHasARefusalOfItsOwnThatNamesNobody) {
  const struct {
    CoreAction action;
    const char* message;
  } cases[] = {
      {CoreAction::stop, "The core belongs to another user: it may not be stopped"},
      {CoreAction::replace, "The core belongs to another user: it may not be replaced"},
      {CoreAction::reprioritise, "The core belongs to another user: its priority may not be changed"},
      {CoreAction::read_output, "The core belongs to another user: its output may not be read"},
      {CoreAction::stop_service, "The core belongs to another user: the helper may not be stopped while it runs"},
  };
  for (const auto& c : cases) {
    const Result<void> refused = may_act_on_core(kAlice, true, kBob, c.action);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.message);
    EXPECT_EQ(refused.error().find("1001"), std::string::npos);
  }
}

TEST(CoreOwnership, ReadersSeeTheirOwnCoresOutputAndWhatBelongsToNoOne) {
  ServiceLog log;
  log.append("Authentication key loaded");
  log.append("alice's core says hello", std::make_shared<const ClientPrincipal>(kAlice));
  log.append("Received core.start request [b]");
  log.append("bob's core says hello", std::make_shared<const ClientPrincipal>(kBob));
  log.append("Core process exited: exit code: 0", std::make_shared<const ClientPrincipal>(kAlice));

  const std::vector<std::string> everything = log.snapshot();
  const std::vector<std::string> alices = {"Authentication key loaded", "alice's core says hello",
                                           "Received core.start request [b]", "Core process exited: exit code: 0"};
  const std::vector<std::string> bobs = {"Authentication key loaded", "Received core.start request [b]",
                                         "bob's core says hello"};
  const std::vector<std::string> strangers = {"Authentication key loaded", "Received core.start request [b]"};
  const ClientPrincipal stranger{"S-1-5-21-7-1003", 5, false};
  const struct {
    const char* name;
    ClientPrincipal reader;
    bool owners_logged_on;
    std::vector<std::string> expected;
  } cases[] = {
      {"alice", kAlice, true, alices},
      {"alice from another session", kAliceElsewhere, true, alices},
      {"bob", kBob, true, bobs},
      {"an administrator", kAdmin, true, everything},
      {"a stranger", stranger, true, strangers},
      {"a stranger once the owners left", stranger, false, everything},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    const auto session_alive = [&](const ClientPrincipal& owner) {
      asked.push_back(owner.user_sid);
      return c.owners_logged_on;
    };
    EXPECT_EQ(readable_log(log, c.reader, session_alive), c.expected) << c.name;
    // Once per owner at most, and never for the reader's own entries.
    for (std::size_t i = 0; i < asked.size(); ++i) {
      EXPECT_NE(asked[i], c.reader.user_sid) << c.name;
      for (std::size_t j = i + 1; j < asked.size(); ++j) EXPECT_NE(asked[i], asked[j]) << c.name;
    }
  }
}

}  // namespace
}  // namespace helper
