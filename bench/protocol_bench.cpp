// Row 3: decoding and verifying one typical signed request, against
// computing the request's HMAC alone with the same library. Row 6: the
// reader's throughput on bodies of 1 KiB, 64 KiB and 1 MiB, beside memchr
// and SHA-256 over the same bytes.
//   protocol_bench [--rows 36]          timed rounds, prints the rows
//   protocol_bench figure|baseline N    runs row 3's one side N times, for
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
    sink = decoded.ok() && verify_auth(decoded.value(), fixture.keys, kNow).accepted;
  }
}

[[gnu::noinline]] void run_side_baseline(Fixture& fixture, const std::string& message, int count) {
  for (int i = 0; i < count; ++i) sink = hmac_sha256(fixture.key, message).has_value();
}

// A signed core.start whose body holds about `size` bytes of parameter
// records as clients write them: Windows paths, so escaped backslashes and
// quotes throughout, some text beyond ASCII, and plain runs between.
std::string request_of_size(std::size_t size, const std::vector<std::uint8_t>& key) {
  const std::string record =
      R"({"path":"C:\\Program Files\\CorviaTasvel\\CorviaTasvelCore.exe","arg":"7890",)"
      R"("home_dir":"C:\\Users\\J\xC3\xBCrgen M\xC3\xBCller\\AppData\\Roaming\\CorviaTasvel"} )";
  std::string body;
  while (body.size() < size) body += record;
  body.resize(size);
  while (!body.empty() && (static_cast<unsigned char>(body.back()) & 0xC0) == 0x80) body.pop_back();
  if (!body.empty() && (static_cast<unsigned char>(body.back()) & 0x80)) body.pop_back();
  HelperRequest request{1, "bench", "core.start", body, {kNow, ""}};
  request.auth.signature = sign_request(request, key);
  return encode_request(request);
}

double megabytes_per_second(std::size_t bytes, double seconds) { return bytes / seconds / 1e6; }

// Row 6: how the reader's cost grows with the size of a body, beside the
// fastest scan of the same bytes (memchr for a byte that never occurs) and
// beside the SHA-256 every start computes over far more bytes.
void reader_throughput_rows() {
  const std::vector<std::uint8_t> key(32, 7);
  double per_byte_64k = 0;
  for (const std::size_t size : {std::size_t{1024}, std::size_t{65536}, std::size_t{1048576}}) {
    const std::string frame = request_of_size(size, key);
    if (!decode_request(frame)) {
      std::fprintf(stderr, "the %zu-byte request does not decode\n", size);
      std::exit(1);
    }
    const int repeats = static_cast<int>(std::max<std::size_t>(1, (64u << 20) / frame.size()));
    const auto timing = bench::alternate(
        9,
        [&] {
          for (int i = 0; i < repeats; ++i) sink = decode_request(frame).ok();
        },
        [&] {
          // Called through a pointer the compiler cannot see through, so that
          // the scan is not lifted out of the loop.
          static const void* (*volatile scan)(const void*, int, std::size_t) = std::memchr;
          for (int i = 0; i < repeats; ++i) sink = scan(frame.data(), 0, frame.size()) != nullptr;
        });
    const double hash_seconds = bench::seconds_of([&] {
      for (int i = 0; i < repeats; ++i) {
        Sha256 hash;
        hash.update(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
        sink = hash.finish()[0] != 0;
      }
    });
    const std::size_t total = frame.size() * static_cast<std::size_t>(repeats);
    const double decode_rate = megabytes_per_second(total, timing.figure);
    const double scan_rate = megabytes_per_second(total, timing.baseline);
    const std::string what = "reader throughput, " + std::to_string(size / 1024) + " KiB body (native)";
    const std::string baseline = bench::format("memchr %.0f MB/s", scan_rate) +
                                 bench::format(", SHA-256 %.0f MB/s", megabytes_per_second(total, hash_seconds));
    const double per_byte = timing.figure / static_cast<double>(total);
    if (size == 65536) per_byte_64k = per_byte;
    if (size == 1048576) {
      // Linear: a byte of the largest body costs no more than one of 64 KiB.
      bench::print_row_text("6", what, bench::format("%.0f MB/s", decode_rate), baseline,
                            bench::format("%.2f x the 64 KiB cost a byte", per_byte / per_byte_64k),
                            ">= 1000 MB/s, <= 1.20 x", decode_rate >= 1000 && per_byte <= 1.2 * per_byte_64k);
    } else {
      bench::print_row_for_scale("6", what, bench::format("%.0f MB/s", decode_rate), baseline,
                                 bench::format("%.1f %% of memchr", 100 * decode_rate / scan_rate));
    }
  }
  // The costliest escape, as dense as a frame allows: each \u escape is
  // decoded on its own, and the whole must still cost about as much as the
  // plain text of the same size.
  std::string escapes;
  while (escapes.size() + 6 < 1000000) escapes += "\\u00e9";
  const std::string frame = R"({"version":1,"id":")" + escapes + R"(","method":"m","auth":[1,"s"]})";
  const double seconds = bench::seconds_of([&] { sink = decode_request(frame).ok(); });
  bench::print_note("6", bench::format("a 1 MB frame of \\u escapes decodes at %.0f MB/s", frame.size() / seconds / 1e6));
}

}  // namespace

int main(int argc, char** argv) {
  Fixture fixture;
  auto decoded = decode_request(fixture.frame);
  if (!decoded || !verify_auth(decoded.value(), fixture.keys, kNow)) {
    std::fprintf(stderr, "the typical request does not verify\n");
    return 1;
  }
  const std::string message = signed_message(fixture.request);

  std::string rows = "36";
  if (argc == 3 && std::strcmp(argv[1], "--rows") == 0) {
    rows = argv[2];
  } else if (argc == 3) {
    const int count = std::atoi(argv[2]);
    if (std::strcmp(argv[1], "figure") == 0)
      run_side_figure(fixture, count);
    else
      run_side_baseline(fixture, message, count);
    return 0;
  }

  if (rows.find('3') != std::string::npos) {
    constexpr int kPerRound = 20000;
    const auto timing = bench::alternate(
        21, [&] { run_side_figure(fixture, kPerRound); }, [&] { run_side_baseline(fixture, message, kPerRound); });
    const double figure_us = timing.figure / kPerRound * 1e6;
    const double baseline_us = timing.baseline / kPerRound * 1e6;
    bench::print_row("3", "decode and verify one signed request (native)", bench::format("%.2f us", figure_us),
                     bench::format("%.2f us HMAC alone", baseline_us), figure_us / baseline_us, 1.25);
    // The verifier hashes under the key prepared when it was stored, while the
    // baseline sets the key up on every call: the prepared HMAC of the same
    // message, beside the one-shot again, shows how the figure divides.
    const HmacSha256Key prepared(fixture.key);
    const std::string_view pieces[] = {message};
    const auto hmac = bench::alternate(
        21,
        [&] {
          for (int i = 0; i < kPerRound; ++i) sink = prepared.mac(pieces).has_value();
        },
        [&] { run_side_baseline(fixture, message, kPerRound); });
    bench::print_note("3", "the verifier's HMAC runs under the key prepared once when stored: " +
                               bench::format("%.2f us for this message against ", hmac.figure / kPerRound * 1e6) +
                               bench::format("%.2f us one-shot in the same rounds; ", hmac.baseline / kPerRound * 1e6) +
                               "the rest of the figure is decoding and checking");
  }
  if (rows.find('6') != std::string::npos) reader_throughput_rows();
  return 0;
}
