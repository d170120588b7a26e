#pragma once
// A synchronous client of the helper's pipe: one request per connection.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "win32/owners.hpp"

namespace helperctl {

// HELPER_PIPE_NAME if set, else the helper's default pipe.
std::string default_pipe_name();

// Opens the pipe, waiting up to `busy_wait_ms` for a free instance (or for
// the name to appear, which it does not while the helper is stopped).
[[nodiscard]] helper::Result<win32::UniqueFile> open_pipe(const std::string& pipe_name, DWORD busy_wait_ms = 5000);

// What came back for one request frame.
struct Reply {
  bool answered = false;  // false: the helper closed the pipe without a response
  std::string body;
};

// Writes one frame holding `body` and reads the response frame.
[[nodiscard]] helper::Result<Reply> exchange(HANDLE pipe, std::string_view body);

enum class Delivery { Delivered, PeerClosed };
// Writes raw bytes, for callers that build malformed frames on purpose;
// PeerClosed when the helper closed the pipe first.
[[nodiscard]] helper::Result<Delivery> write_bytes(HANDLE pipe, std::string_view bytes);
// Reads one response frame; `answered` false on a closed pipe.
[[nodiscard]] helper::Result<Reply> read_reply(HANDLE pipe);

// The key: HELPER_AUTH_KEY if set, else the hexadecimal text in `key_file`,
// else that in the machine's key file (which the installer writes). Failures
// never quote the key.
[[nodiscard]] helper::Result<std::vector<std::uint8_t>> load_key(const std::optional<std::wstring>& key_file);

}  // namespace helperctl
