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
#include "log/service_log.hpp"
#include "rpc/records.hpp"

namespace helper {

inline constexpr std::uint64_t AUTH_WINDOW_SECS = 5;
// The shortest key the helper and its clients accept.
inline constexpr std::size_t MIN_AUTH_KEY_BYTES = 16;

// Hexadecimal to bytes. Failures: "Odd number of digits", or
// "Invalid character 'c' at position N" for the first byte that is no digit.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// timestamp ":" version ":" method ":" body
std::string signed_message(const HelperRequest& request);

// The process-wide key: filled once by the service run, copied out under the
// lock by every verification.
class AuthKeySlot {
 public:
  static AuthKeySlot& instance();
  void store(std::vector<std::uint8_t> key);
  std::optional<std::vector<std::uint8_t>> copy() const;
  ~AuthKeySlot();

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<std::uint8_t>> key_;
};

// Whole seconds since the Unix epoch from the system's UTC clock; 0 before it.
std::uint64_t unix_seconds_now();

// True when the request's signature and timestamp are valid. Appends the
// window entry to `log` for a timestamp out of window; the caller logs the
// refusal itself.
bool verify_auth(const HelperRequest& request, const AuthKeySlot& keys, ServiceLog& log, std::uint64_t now_seconds);
bool verify_auth(const HelperRequest& request);

// Client side: the signature text for a request under a key.
std::string sign_request(const HelperRequest& request, const std::vector<std::uint8_t>& key);

}  // namespace helper
