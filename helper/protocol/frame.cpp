/*
 * Builds and decodes length-prefixed frames; the length is put together byte by byte, so the
 * result does not depend on the machine's byte order.
 */
#include "protocol/frame.hpp"

namespace helper {

std::string frame_too_large(std::uint64_t length) { return "frame too large: " + std::to_string(length); }

// Lowest byte first: a length of 258 becomes 2, 1, 0, 0.
FrameHeader encode_frame_header(std::uint32_t length) {
  return {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
}

std::uint32_t decode_frame_header(const FrameHeader& header) {
  // Each byte is widened before its shift, as a byte of 128 or more shifted by 24 would not fit a
  // signed int.
  return std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 | std::uint32_t{header[2]} << 16 |
         std::uint32_t{header[3]} << 24;
}

Result<std::string> encode_frame(std::string_view body) {
  // Checked before the cast below, which would cut a larger size to 32 bits.
  if (body.size() > MAX_FRAME_LEN) return Failure{frame_too_large(body.size())};
  const FrameHeader header = encode_frame_header(static_cast<std::uint32_t>(body.size()));
  std::string frame;
  frame.reserve(FRAME_HEADER_BYTES + body.size());
  frame.append(reinterpret_cast<const char*>(header.data()), header.size());
  frame.append(body);
  return frame;
}

}  // namespace helper
