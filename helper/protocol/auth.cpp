#include "protocol/auth.hpp"

#include <chrono>

#include "common/hex.hpp"
#include "protocol/crypto.hpp"

namespace helper {

std::string signed_message(const HelperRequest& request) {
  // One allocation: two numbers of at most 20 digits, three colons.
  std::string message;
  message.reserve(43 + request.method.size() + request.body.size());
  message += std::to_string(request.auth.timestamp);
  message += ':';
  message += std::to_string(request.version);
  message += ':';
  message += request.method;
  message += ':';
  message += request.body;
  return message;
}

AuthKeySlot::~AuthKeySlot() {
  if (key_) secure_zero(key_->data(), key_->size());
}

void AuthKeySlot::store(std::vector<std::uint8_t> key) {
  std::lock_guard lock(mutex_);
  if (key_) secure_zero(key_->data(), key_->size());
  key_ = std::move(key);
}

std::optional<std::vector<std::uint8_t>> AuthKeySlot::copy() const {
  std::lock_guard lock(mutex_);
  return key_;
}

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<void> verify_auth(const HelperRequest& request, const AuthKeySlot& keys, std::uint64_t now_seconds) {
  const Failure refused{};
  auto key = keys.copy();
  if (!key) return refused;
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { secure_zero(bytes.data(), bytes.size()); }
  } wipe{*key};

  const std::uint64_t timestamp = request.auth.timestamp;
  const std::uint64_t distance = timestamp > now_seconds ? timestamp - now_seconds : now_seconds - timestamp;
  if (distance > AUTH_WINDOW_SECS)
    return Failure{"Request timestamp out of window: " + std::to_string(timestamp) + " vs " +
                   std::to_string(now_seconds)};

  const auto expected = hmac_sha256(*key, signed_message(request));
  if (!expected) return refused;
  // Exactly two hex digits per byte of the MAC, or refused: the outcome of
  // decoding first and comparing lengths after, without the allocation.
  const std::string& signature = request.auth.signature;
  if (signature.size() != 2 * expected->size()) return refused;
  Sha256Digest given{};
  for (std::size_t i = 0; i < given.size(); ++i) {
    const int high = hex_value(static_cast<unsigned char>(signature[2 * i]));
    const int low = hex_value(static_cast<unsigned char>(signature[2 * i + 1]));
    if (high < 0 || low < 0) return refused;
    given[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (!constant_time_equal(given, *expected)) return refused;
  return success();
}

std::string sign_request(const HelperRequest& request, const std::vector<std::uint8_t>& key) {
  const auto mac = hmac_sha256(key, signed_message(request));
  return mac ? to_hex(*mac) : std::string();
}

HelperRequest signed_request(std::string id, std::string_view method, std::string body,
                             const std::vector<std::uint8_t>& key) {
  HelperRequest request;
  request.version = PROTOCOL_VERSION;
  request.id = std::move(id);
  request.method = std::string(method);
  request.body = std::move(body);
  request.auth.timestamp = unix_seconds_now();
  request.auth.signature = sign_request(request, key);
  return request;
}

}  // namespace helper
