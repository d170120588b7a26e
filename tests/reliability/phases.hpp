#pragma once
// The suite's phases. run-phase.sh runs this program once per phase, each
// with its own machine environment for the service; a phase selects its
// tests by fixture name (ServicePhase.*, DevPhase.*, ...).
#include <gtest/gtest.h>

#include "harness.hpp"

namespace reliability {

// Installs helper.exe from beside this program for the whole run and
// removes it afterwards (the removal stops it, and with it any core).
class SuiteEnvironment : public testing::Environment {
 public:
  void SetUp() override { HelperService::instance().install(own_folder() + L"\\helper.exe"); }
  void TearDown() override { HelperService::instance().remove(); }
};

// Every test starts from a running helper and leaves no core behind.
class HelperPhase : public testing::Test {
 protected:
  void SetUp() override {
    helper_pid_ = HelperService::instance().ensure_running();
    ASSERT_NE(helper_pid_, 0u) << "the helper service does not start";
  }
  // A test that ended the helper may leave nothing to stop; one that
  // failed half-way may leave a core, which the next test must not meet.
  void TearDown() override {
    if (!processes_named(L"testcore.exe").empty() && HelperService::instance().ensure_running() != 0)
      call("core.stop");
  }

  DWORD helper_pid_ = 0;
};

// HELPER_AUTH_KEY set, nothing marks development mode.
class ServicePhase : public HelperPhase {};
// HELPER_PIPE_NAME holds "Dev": development mode, the core is watched.
class DevPhase : public HelperPhase {};
// HELPER_AUTH_KEY not set.
class NoKeyPhase : public HelperPhase {};

}  // namespace reliability
