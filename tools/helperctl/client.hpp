#pragma once
// A synchronous client of the helper's pipe: one request per connection.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "rpc/records.hpp"

namespace helperctl {

// Owns a kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// HELPER_PIPE_NAME if set, else the helper's default pipe.
std::string default_pipe_name();

// Opens the pipe, waiting up to `busy_wait_ms` for a free instance (or for
// the name to appear, which it does not while the helper is stopped).
helper::Result<Handle> open_pipe(const std::string& pipe_name, DWORD busy_wait_ms = 5000);

// What came back for one request frame.
struct Reply {
  bool answered = false;  // false: the helper closed the pipe without a response
  std::string body;
};

// Writes one frame holding `body` and reads the response frame.
helper::Result<Reply> exchange(HANDLE pipe, std::string_view body);

// Writes raw bytes, for callers that build malformed frames on purpose;
// false when the helper closed the pipe first.
helper::Result<bool> write_bytes(HANDLE pipe, std::string_view bytes);
// Reads one response frame; `answered` false on a closed pipe.
helper::Result<Reply> read_reply(HANDLE pipe);

// The key: HELPER_AUTH_KEY if set, else the hexadecimal text in `key_file`.
// Failures never quote the key.
helper::Result<std::vector<std::uint8_t>> load_key(const std::optional<std::wstring>& key_file);

// A version 1 request for `method` with `body`, stamped with the current time
// and signed under `key`.
helper::HelperRequest signed_request(std::string id, std::string method, std::string body,
                                     const std::vector<std::uint8_t>& key);

}  // namespace helperctl
