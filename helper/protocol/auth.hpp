#pragma once
// Request authentication: HMAC-SHA256 over the signed message, keyed with the
// service's secret, and a timestamp within AUTH_WINDOW_SECS of our clock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "protocol/records.hpp"

namespace helper {

inline constexpr std::uint64_t AUTH_WINDOW_SECS = 5;
// The shortest key the helper and its clients accept.
inline constexpr std::size_t MIN_AUTH_KEY_BYTES = 16;

// timestamp ":" version ":" method ":" body
std::string signed_message(const HelperRequest& request);

// The service's key: filled once by the service run, copied out under the
// lock by every verification, wiped when replaced or dropped.
class AuthKeySlot {
 public:
  AuthKeySlot() = default;
  AuthKeySlot(const AuthKeySlot&) = delete;
  AuthKeySlot& operator=(const AuthKeySlot&) = delete;
  void store(std::vector<std::uint8_t> key);
  std::optional<std::vector<std::uint8_t>> copy() const;
  ~AuthKeySlot();

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<std::uint8_t>> key_;
};

// Whole seconds since the Unix epoch from the system's UTC clock; 0 before it.
std::uint64_t unix_seconds_now();

// Succeeds when the request's signature and timestamp are valid under the
// key. The failure's message is what the log records about it besides the
// refusal itself: the window entry for a timestamp out of window, else empty.
[[nodiscard]] Result<void> verify_auth(const HelperRequest& request, const AuthKeySlot& keys,
                                       std::uint64_t now_seconds);

// Client side: the signature text for a request under a key.
std::string sign_request(const HelperRequest& request, const std::vector<std::uint8_t>& key);

// Client side: a version 1 request for `method` with `body`, stamped with the
// current time and signed under `key`.
HelperRequest signed_request(std::string id, std::string_view method, std::string body,
                             const std::vector<std::uint8_t>& key);

}  // namespace helper
