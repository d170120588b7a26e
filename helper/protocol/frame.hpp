#pragma once
// One frame: a 4-byte little-endian length, then that many bytes of UTF-8.
// Both ends of the pipe cut and build frames with these.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace helper {

inline constexpr std::uint32_t MAX_FRAME_LEN = 1048576;
inline constexpr std::size_t FRAME_HEADER_BYTES = 4;

using FrameHeader = std::array<unsigned char, FRAME_HEADER_BYTES>;

// "frame too large: N"
std::string frame_too_large(std::uint64_t length);

FrameHeader encode_frame_header(std::uint32_t length);
std::uint32_t decode_frame_header(const FrameHeader& header);

// Header and body in one buffer; fails for a body beyond MAX_FRAME_LEN.
[[nodiscard]] Result<std::string> encode_frame(std::string_view body);

}  // namespace helper
