#pragma once
// Client admission: only the desktop runner, CorviaTasvel.exe, from the
// helper's own folder may talk to the helper (outside development mode).
#include <string_view>

namespace helper {

inline constexpr std::string_view ADMITTED_IMAGE_NAME = "CorviaTasvel.exe";

// Equal length, letters A-Z equal without regard to case, every other byte
// identical. Non-ASCII letters are never folded.
bool equal_ascii_case_insensitive(std::string_view a, std::string_view b);

// The rule applied to two UTF-8 paths: the client image and the helper's own
// executable must share their folder and the client's file name must be
// ADMITTED_IMAGE_NAME, both compared as above. A path without a folder part
// is refused.
bool admits_client_image(std::string_view client_image_path, std::string_view own_executable_path);

}  // namespace helper

#ifdef _WIN32
#include <asio/windows/stream_handle.hpp>

namespace helper {
// Development mode admits everyone; otherwise the client process behind the
// pipe instance must pass admits_client_image. Any failed query refuses.
bool is_authorized_client(asio::windows::stream_handle& pipe);
}  // namespace helper
#endif
