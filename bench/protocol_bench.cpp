// Decoding and verifying one typical signed request, against computing the
// request's HMAC alone with the same library.
#include <cstdio>
#include <vector>

#include "bench_common.hpp"
#include "rpc/auth.hpp"
#include "rpc/crypto.hpp"
#include "rpc/records.hpp"

int main() {
  using namespace helper;
  const std::vector<std::uint8_t> key = decode_hex("3f7a1c9e5b2d4f608192a3b4c5d6e7f80912a3b4c5d6e7f8091a2b3c4d5e6f70").value();
  AuthKeySlot keys;
  keys.store(key);
  ServiceLog log;
  const std::uint64_t now = 1765000000;

  HelperRequest request{1, "7f3c2a10-5b1e-4c7d-9a8e-2f6d4b1c0e9a", "core.start",
                        R"({"path":"C:\\Program Files\\CorviaTasvel\\CorviaTasvelCore.exe","arg":"7890","home_dir":"C:\\Users\\user\\AppData\\Roaming\\CorviaTasvel"})",
                        {now, ""}};
  request.auth.signature = sign_request(request, key);
  std::string body_json;
  for (char c : request.body) {
    if (c == '"' || c == '\\') body_json.push_back('\\');
    body_json.push_back(c);
  }
  const std::string frame = R"({"version":1,"id":")" + request.id + R"(","method":"core.start","body":")" + body_json +
                            R"(","auth":{"timestamp":)" + std::to_string(now) + R"(,"signature":")" +
                            request.auth.signature + R"("}})";
  if (!decode_request(frame) || !verify_auth(decode_request(frame).value(), keys, log, now)) {
    std::fprintf(stderr, "the typical request does not verify\n");
    return 1;
  }

  constexpr int kPerRound = 20000;
  volatile bool sink = false;
  const auto timing = bench::alternate(
      21,
      [&] {
        for (int i = 0; i < kPerRound; ++i) {
          auto decoded = decode_request(frame);
          sink = decoded.ok() && verify_auth(decoded.value(), keys, log, now);
        }
      },
      [&] {
        const std::string message = signed_message(request);
        for (int i = 0; i < kPerRound; ++i) sink = hmac_sha256(key, message).has_value();
      });
  const double figure_us = timing.figure / kPerRound * 1e6;
  const double baseline_us = timing.baseline / kPerRound * 1e6;
  bench::print_row("3", "decode and verify one signed request (native)", bench::format("%.2f us", figure_us),
                   bench::format("%.2f us HMAC alone", baseline_us), figure_us / baseline_us, 1.5);
  return 0;
}
