#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "protocol/string_scan.hpp"

namespace helper::json::scan {
namespace {

// Each scan the build has, called the way the reader calls it.
struct Scanner {
  const char* name;
  std::size_t (*run_end)(std::string_view text, std::size_t from);
};

const Scanner kScanners[] = {
    {"words", run_end_by<kWordBytes, first_stop_in_word>},
#ifdef HELPER_SCAN_SSE2
    {"sse2", run_end_by<kVectorBytes, first_stop_in_vector>},
#endif
    {"reader", plain_run_end},
};

// Bytes that never end a run, next to the ones that do: just above the
// controls, the neighbours of quote and backslash, DEL, and bytes from 0x80
// up, whose high bit a signed comparison would take for a control.
constexpr unsigned char kPlain[] = {0x20, 0x21, 0x23, 0x5B, 0x5D, 0x7F, 0x80, 0x9F, 0xA0, 0xC3, 0xFF, 'a'};
constexpr unsigned char kStops[] = {'"', '\\', 0x00, 0x01, '\n', 0x1F};

// A text of exactly `size` bytes in a block of its own, so that a scan
// reading past its end is caught by the address sanitizer.
struct ExactText {
  explicit ExactText(std::size_t size, std::size_t seed) : bytes(std::make_unique<char[]>(size ? size : 1)), size(size) {
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>(kPlain[(i * 7 + seed) % std::size(kPlain)]);
  }
  std::string_view view() const { return {bytes.get(), size}; }
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

// Every stop byte at every offset of texts that cross two 16-byte blocks,
// scanned from several starts, including texts with no stop at all that
// end at the block's end.
TEST(StringScan, FindsTheFirstStopAtEveryOffsetAcrossBlocks) {
  for (const Scanner& scanner : kScanners) {
    for (std::size_t size = 0; size <= 40; ++size) {
      for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{15}}) {
        if (from > size) continue;
        const ExactText plain(size, size + from);
        EXPECT_EQ(scanner.run_end(plain.view(), from), size) << scanner.name << " size " << size << " from " << from;
        for (std::size_t at = from; at < size; ++at) {
          for (const unsigned char stop : kStops) {
            ExactText text(size, at);
            text.bytes[at] = static_cast<char>(stop);
            // A second stop further on must not be taken for the first.
            if (at + 3 < size) text.bytes[at + 3] = '"';
            EXPECT_EQ(scanner.run_end(text.view(), from), at)
                << scanner.name << " size " << size << " from " << from << " stop " << int{stop} << " at " << at;
          }
        }
      }
    }
  }
}

TEST(StringScan, NoByteFrom0x80UpEndsARun) {
  for (const Scanner& scanner : kScanners) {
    for (int high = 0x80; high <= 0xFF; ++high) {
      const std::string text(33, static_cast<char>(high));
      EXPECT_EQ(scanner.run_end(text, 0), text.size()) << scanner.name << " byte " << high;
    }
  }
}

}  // namespace
}  // namespace helper::json::scan
