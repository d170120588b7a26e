#pragma once
// Request authentication: HMAC-SHA256 over the signed message, keyed with the
// service's secret, and a timestamp within AUTH_WINDOW_SECS of our clock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "protocol/crypto.hpp"
#include "protocol/records.hpp"

namespace helper {

inline constexpr std::uint64_t AUTH_WINDOW_SECS = 5;
// The shortest key the helper and its clients accept.
inline constexpr std::size_t MIN_AUTH_KEY_BYTES = 16;

// timestamp ":" version ":" method ":" body
std::string signed_message(const HelperRequest& request);

// The service's key, prepared for HMAC once when it is stored. Every
// verification shares the prepared key instead of copying the bytes; a key
// replaced meanwhile lives on until the last verification using it ends.
class AuthKeySlot {
 public:
  AuthKeySlot() = default;
  AuthKeySlot(const AuthKeySlot&) = delete;
  AuthKeySlot& operator=(const AuthKeySlot&) = delete;
  // The key is taken in; its owner keeps and wipes the bytes.
  void store(std::span<const std::uint8_t> key);
  // The key stored last, or none.
  std::shared_ptr<const HmacSha256Key> current() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const HmacSha256Key> key_;
};

// Whole seconds since the Unix epoch from the system's UTC clock; 0 before it.
std::uint64_t unix_seconds_now();

// Whether a request's signature and timestamp are valid under the key. A
// refusal tells the client nothing more; `log_detail` is what the log
// records about it besides the refusal itself, if anything (the window entry
// for a timestamp out of window).
struct AuthVerdict {
  bool accepted = false;
  std::optional<std::string> log_detail;

  explicit operator bool() const { return accepted; }
};

[[nodiscard]] AuthVerdict verify_auth(const HelperRequest& request, const AuthKeySlot& keys, std::uint64_t now_seconds);

// Client side: the signature text for a request under a key.
std::string sign_request(const HelperRequest& request, std::span<const std::uint8_t> key);

// Client side: a version 1 request for `method` with `body`, stamped with the
// current time and signed under `key`.
HelperRequest signed_request(std::string id, std::string_view method, std::string body,
                             std::span<const std::uint8_t> key);

}  // namespace helper
