#pragma once
// Frames as the tests send them, built by the protocol's own encoder; a
// header alone for the frames a test malforms on purpose.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/frame.hpp"

namespace test_support {

inline std::string frame_header(std::uint32_t length) {
  const helper::FrameHeader header = helper::encode_frame_header(length);
  return std::string(reinterpret_cast<const char*>(header.data()), header.size());
}

// A frame of any length, the bound not checked.
inline std::string frame(std::string_view body) {
  return frame_header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

}  // namespace test_support
