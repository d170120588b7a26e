// Row 3: decoding and verifying one typical signed request, against
// computing the request's HMAC alone with the same library.
//   protocol_bench                      timed rounds, prints the row
//   protocol_bench figure|baseline N    runs one side N times, for
//                                       valgrind --tool=callgrind with
//                                       --toggle-collect=*run_side*
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "protocol/auth.hpp"
#include "protocol/crypto.hpp"
#include "protocol/records.hpp"
#include "protocol/requests.hpp"
#include "common/hex.hpp"

namespace {

using namespace helper;

constexpr std::uint64_t kNow = 1765000000;

struct Fixture {
  std::vector<std::uint8_t> key =
      decode_hex("3f7a1c9e5b2d4f608192a3b4c5d6e7f80912a3b4c5d6e7f8091a2b3c4d5e6f70").value();
  AuthKeySlot keys;
  HelperRequest request{1, "7f3c2a10-5b1e-4c7d-9a8e-2f6d4b1c0e9a", "core.start",
                        R"({"path":"C:\\Program Files\\CorviaTasvel\\CorviaTasvelCore.exe","arg":"7890","home_dir":"C:\\Users\\user\\AppData\\Roaming\\CorviaTasvel"})",
                        {kNow, ""}};
  std::string frame;

  Fixture() {
    keys.store(key);
    request.auth.signature = sign_request(request, key);
    frame = encode_request(request);
  }
};

volatile bool sink = false;

// The two sides, kept out of line so that callgrind can count each alone.
[[gnu::noinline]] void run_side_figure(Fixture& fixture, int count) {
  for (int i = 0; i < count; ++i) {
    auto decoded = decode_request(fixture.frame);
    sink = decoded.ok() && verify_auth(decoded.value(), fixture.keys, kNow).ok();
  }
}

[[gnu::noinline]] void run_side_baseline(Fixture& fixture, const std::string& message, int count) {
  for (int i = 0; i < count; ++i) sink = hmac_sha256(fixture.key, message).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  Fixture fixture;
  auto decoded = decode_request(fixture.frame);
  if (!decoded || !verify_auth(decoded.value(), fixture.keys, kNow).ok()) {
    std::fprintf(stderr, "the typical request does not verify\n");
    return 1;
  }
  const std::string message = signed_message(fixture.request);

  if (argc == 3) {
    const int count = std::atoi(argv[2]);
    if (std::strcmp(argv[1], "figure") == 0)
      run_side_figure(fixture, count);
    else
      run_side_baseline(fixture, message, count);
    return 0;
  }

  constexpr int kPerRound = 20000;
  const auto timing = bench::alternate(
      21, [&] { run_side_figure(fixture, kPerRound); }, [&] { run_side_baseline(fixture, message, kPerRound); });
  const double figure_us = timing.figure / kPerRound * 1e6;
  const double baseline_us = timing.baseline / kPerRound * 1e6;
  bench::print_row("3", "decode and verify one signed request (native)", bench::format("%.2f us", figure_us),
                   bench::format("%.2f us HMAC alone", baseline_us), figure_us / baseline_us, 1.5);
  return 0;
}
