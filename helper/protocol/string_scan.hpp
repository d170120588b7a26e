#pragma once
// Finding where a plain run inside a JSON string ends: the first quote,
// backslash or control byte. Strings are most of a request's bytes, so they
// are scanned a block at a time: 16 bytes with SSE2, which every x64
// processor has, or a 64-bit word elsewhere. Both scans are built on every
// target, so that each can be tested on the machine that builds.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define HELPER_SCAN_SSE2 1
#endif

namespace helper::json::scan {

// Bytes that end a plain run: quote, backslash, controls. Bytes from 0x80 up
// (UTF-8 beyond ASCII) never do.
inline constexpr auto kStop = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

inline constexpr std::size_t kWordBytes = 8;

// Offset of the first stop byte among the 8 at `p`, or 8 when there is none:
// the classic tests for a zero byte and for a byte below n on a 64-bit word.
// A borrow can mark a byte above a marked one, never below it, so the lowest
// mark is exact.
inline std::size_t first_stop_in_word(const unsigned char* p) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & high_bits; };
  const std::uint64_t marks = ((word - 0x20 * ones) & ~word & high_bits) | has_zero(word ^ ('"' * ones)) |
                              has_zero(word ^ ('\\' * ones));
  if (marks == 0) return kWordBytes;
  // The first byte in memory is the lowest one of a little-endian word;
  // elsewhere the table finds it.
  if constexpr (std::endian::native == std::endian::little) return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  std::size_t offset = 0;
  while (!kStop[p[offset]]) ++offset;
  return offset;
}

#ifdef HELPER_SCAN_SSE2
inline constexpr std::size_t kVectorBytes = 16;

// The same for the 16 bytes at `p`.
inline std::size_t first_stop_in_vector(const unsigned char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  // Unsigned: a byte up to 0x1F leaves nothing when 0x1F is taken from it
  // with saturation, and bytes from 0x80 up stay above.
  const __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(bytes, _mm_set1_epi8(0x1F)), _mm_setzero_si128());
  const int marks = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control));
  if (marks == 0) return kVectorBytes;
  return static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(marks)));
}

inline constexpr std::size_t kBlockBytes = kVectorBytes;
inline std::size_t first_stop_in_block(const unsigned char* p) { return first_stop_in_vector(p); }
#else
inline constexpr std::size_t kBlockBytes = kWordBytes;
inline std::size_t first_stop_in_block(const unsigned char* p) { return first_stop_in_word(p); }
#endif

// Index of the first stop byte at or after `from`, or the text's size: whole
// blocks while they fit, then byte by byte.
template <std::size_t Bytes, std::size_t (*FirstStop)(const unsigned char*)>
std::size_t run_end_by(std::string_view text, std::size_t from) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (text.size() - from >= Bytes) {
    const std::size_t offset = FirstStop(bytes + from);
    from += offset;
    if (offset < Bytes) return from;
  }
  while (from < text.size() && !kStop[bytes[from]]) ++from;
  return from;
}

// The scan the reader uses. Escapes come in runs (an escaped path is all
// doubled backslashes and short names), so a run that ends at once is
// answered without a block.
inline std::size_t plain_run_end(std::string_view text, std::size_t from) {
  if (from >= text.size()) return text.size();
  if (kStop[static_cast<unsigned char>(text[from])]) return from;
  return run_end_by<kBlockBytes, first_stop_in_block>(text, from);
}

}  // namespace helper::json::scan
