// When the machine set-up keeps a key file it finds.
#include <gtest/gtest.h>

#include "key_rules.hpp"

namespace helperctl {
namespace {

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
