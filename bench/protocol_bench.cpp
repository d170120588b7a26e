// Row 6: the reader on a body of plain text (1 KiB, 64 KiB, 1 MiB) against
// SHA-256 over the same bytes, and on escape-dense bodies of 1 MiB. Row 10:
// decoding and verifying one typical signed request, against computing the
// request's HMAC alone with the same library.
//   protocol_bench [--rows 6,10]        timed rounds, prints the rows
//   protocol_bench figure|baseline N    runs row 10's one side N times, for
//                                       valgrind --tool=callgrind with
//                                       --toggle-collect=*run_side*
#include <algorithm>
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

// A signed core.start whose body is `size` bytes of `unit` repeated, cut at
// a character boundary.
std::string request_with_body(std::size_t size, const std::string& unit, const std::vector<std::uint8_t>& key) {
  std::string body;
  while (body.size() < size) body += unit;
  body.resize(size);
  while (!body.empty() && (static_cast<unsigned char>(body.back()) & 0xC0) == 0x80) body.pop_back();
  if (!body.empty() && (static_cast<unsigned char>(body.back()) & 0x80)) body.pop_back();
  HelperRequest request{1, "bench", "core.start", body, {kNow, ""}};
  request.auth.signature = sign_request(request, key);
  return encode_request(request);
}

// Plain text: nothing in it to escape, some of it beyond ASCII.
const std::string kPlainUnit = "Sicherung M\xC3\xA4rz 2026, J\xC3\xBCrgen M\xC3\xBCller: CorviaTasvelCore ";
// Parameter records as clients write them: Windows paths, so escaped
// backslashes and quotes throughout once the body is a JSON string.
const std::string kPathsUnit =
    R"({"path":"C:\\Program Files\\CorviaTasvel\\CorviaTasvelCore.exe","arg":"7890",)"
    R"("home_dir":"C:\\Users\\J\xC3\xBCrgen M\xC3\xBCller\\AppData\\Roaming\\CorviaTasvel"} )";

// A frame whose body is nothing but \u escapes, as dense as a frame allows.
std::string request_of_unicode_escapes(std::size_t size) {
  std::string escapes;
  while (escapes.size() + 6 <= size) escapes += "\\u00e9";
  return R"({"version":1,"id":"bench","method":"core.start","body":")" + escapes +
         R"(","auth":{"timestamp":1765000000,"signature":"00"}})";
}

struct ReaderTiming {
  double seconds_per_byte;
  double sha256_seconds_per_byte;
};

// The reader as the helper runs it: the frame's bytes in a buffer (the copy
// stands for the read that fills it), decoded over that buffer. Alternated
// with SHA-256 of the same bytes.
ReaderTiming time_reader(const std::string& frame) {
  if (!decode_request(frame)) {
    std::fprintf(stderr, "a %zu-byte bench request does not decode\n", frame.size());
    std::exit(1);
  }
  const int repeats = static_cast<int>(std::max<std::size_t>(1, (32u << 20) / frame.size()));
  const auto timing = bench::alternate(
      9,
      [&] {
        for (int i = 0; i < repeats; ++i) {
          std::string buffer = frame;
          sink = decode_request_in_place(std::move(buffer)).ok();
        }
      },
      [&] {
        for (int i = 0; i < repeats; ++i) {
          Sha256 hash;
          hash.update(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
          sink = hash.finish()[0] != 0;
        }
      });
  const double total = static_cast<double>(frame.size()) * repeats;
  return {timing.figure / total, timing.baseline / total};
}

// Row 6: plain text at 1 MiB against SHA-256, smaller sizes for scale, the
// cost of a byte at 1 MiB against 1 KiB, and two escape-dense bodies.
void reader_rows() {
  const std::vector<std::uint8_t> key(32, 7);
  double per_byte_1k = 0;
  for (const std::size_t size : {std::size_t{1024}, std::size_t{65536}, std::size_t{1048576}}) {
    const ReaderTiming timing = time_reader(request_with_body(size, kPlainUnit, key));
    const double rate = 1e-6 / timing.seconds_per_byte;
    const double hash_rate = 1e-6 / timing.sha256_seconds_per_byte;
    const std::string what = "reader, " + std::to_string(size / 1024) + " KiB body of plain text (native)";
    const std::string figure = bench::format("%.0f MB/s", rate);
    const std::string baseline = bench::format("SHA-256 %.0f MB/s", hash_rate);
    const double ratio = rate / hash_rate;
    if (size == 1024) per_byte_1k = timing.seconds_per_byte;
    if (size != 1048576) {
      bench::print_row_for_scale("6", what, figure, baseline, bench::format("%.2f x SHA-256", ratio));
      continue;
    }
    bench::print_row_text("6", what, figure, baseline, bench::format("%.2f x SHA-256", ratio),
                          ">= 1000 MB/s, >= 0.50 x SHA-256", rate >= 1000 && ratio >= 0.5);
    const double linear = timing.seconds_per_byte / per_byte_1k;
    bench::print_row("6", "reader, cost of a byte at 1 MiB against 1 KiB, plain text (native)",
                     bench::format("%.3f ns a byte", timing.seconds_per_byte * 1e9),
                     bench::format("%.3f ns a byte at 1 KiB", per_byte_1k * 1e9), linear, 1.2);
  }
  struct Dense {
    const char* name;
    std::string frame;
  };
  const Dense dense[] = {{"paths", request_with_body(1048576, kPathsUnit, key)},
                         {"\\u", request_of_unicode_escapes(1048576)}};
  for (const Dense& body : dense) {
    const ReaderTiming timing = time_reader(body.frame);
    const double rate = 1e-6 / timing.seconds_per_byte;
    const double hash_rate = 1e-6 / timing.sha256_seconds_per_byte;
    bench::print_row_text("6", std::string("reader, escape-dense 1 MiB body [") + body.name + "] (native)",
                          bench::format("%.0f MB/s", rate), bench::format("SHA-256 %.0f MB/s", hash_rate),
                          bench::format("%.2f x SHA-256", rate / hash_rate), ">= 400 MB/s", rate >= 400);
  }
  bench::print_note("6", "MB/s of frame; each figure copies the frame into a buffer of its own and decodes "
                         "over it, as the helper decodes the buffer it read (the copy is the helper's read)");
}

// "6,10": the rows asked for.
std::vector<std::string> split_rows(const std::string& text) {
  std::vector<std::string> rows;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = text.find(',', from);
    rows.push_back(text.substr(from, comma - from));
    if (comma == std::string::npos) return rows;
    from = comma + 1;
  }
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

  std::vector<std::string> rows = {"6", "10"};
  if (argc == 3 && std::strcmp(argv[1], "--rows") == 0) {
    rows = split_rows(argv[2]);
  } else if (argc == 3) {
    const int count = std::atoi(argv[2]);
    if (std::strcmp(argv[1], "figure") == 0)
      run_side_figure(fixture, count);
    else
      run_side_baseline(fixture, message, count);
    return 0;
  }

  const auto wants = [&rows](const char* row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };
  if (wants("10")) {
    constexpr int kPerRound = 20000;
    const auto timing = bench::alternate(
        21, [&] { run_side_figure(fixture, kPerRound); }, [&] { run_side_baseline(fixture, message, kPerRound); });
    const double figure_us = timing.figure / kPerRound * 1e6;
    const double baseline_us = timing.baseline / kPerRound * 1e6;
    bench::print_row("10", "decode and verify one signed request (native)", bench::format("%.2f us", figure_us),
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
    bench::print_note("10", "the verifier's HMAC runs under the key prepared once when stored: " +
                               bench::format("%.2f us for this message against ", hmac.figure / kPerRound * 1e6) +
                               bench::format("%.2f us one-shot in the same rounds; ", hmac.baseline / kPerRound * 1e6) +
                               "the rest of the figure is decoding and checking");
  }
  if (wants("6")) reader_rows();
  return 0;
}
