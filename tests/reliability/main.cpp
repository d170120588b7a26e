// The reliability suite's program. With --probe it is a one-shot client: it
// sends a signed helper.ping and says by its exit code what came back (the
// admission tests run copies of it under other names and in other folders).
// Otherwise it runs the GoogleTest cases of its phase, within a time limit
// that ends it even if the helper hangs; run-phase.sh then ends every
// process of the prefix.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "harness.hpp"
#include "phases.hpp"
#include "skip_status.hpp"

namespace {

constexpr int kProbeAnswered = 0;
constexpr int kProbeClosed = 3;
constexpr int kProbeOther = 4;

int run_probe() {
  const reliability::Exchange ping = reliability::call("helper.ping", "", "probe");
  wchar_t image[1024];
  DWORD length = 1024;
  if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, image, &length)) length = 0;
  std::printf("probe from %s: %s\n", helper::wide_to_utf8_lossy(std::wstring_view(image, length)).c_str(),
              ping.answered_once() ? ping.raw.c_str() : ping.describe().c_str());
  if (ping.answered_once() && ping.response->ok) return kProbeAnswered;
  if (ping.connected && ping.reply == reliability::Io::Closed) return kProbeClosed;
  return kProbeOther;
}

// Connects `count` times, as a client that admission refuses would, one
// connection after the other; kProbeClosed when every one was closed unread.
int run_flood(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    const reliability::Exchange ping = reliability::call("helper.ping", "", "flood");
    if (!ping.connected || ping.reply != reliability::Io::Closed) {
      std::printf("flood connection %u: %s\n", i, ping.describe().c_str());
      return kProbeOther;
    }
  }
  return kProbeClosed;
}

unsigned time_limit_seconds() {
  const char* configured = std::getenv("RELIABILITY_TIME_LIMIT_S");
  const unsigned seconds = configured != nullptr ? static_cast<unsigned>(std::strtoul(configured, nullptr, 10)) : 0;
  return seconds != 0 ? seconds : 1200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--probe") return run_probe();
  if (argc >= 3 && std::string(argv[1]) == "--flood")
    return run_flood(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));

  const unsigned limit = time_limit_seconds();
  std::thread([limit] {
    Sleep(limit * 1000);
    std::printf("reliability: the phase exceeded its time limit of %u s; ending it\n", limit);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 2);
  }).detach();

  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new reliability::SuiteEnvironment);
  return run_all_tests_reporting_skips();
}
