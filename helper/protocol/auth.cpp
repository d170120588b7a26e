/*
 * Signs requests on the client's side and verifies them on the service's side. Both sides go
 * through SignedPieces, so the bytes hashed by the signer and the verifier have one definition.
 * Verification takes the current key, checks the timestamp, computes the MAC and only then decodes
 * and compares the signature, leaving at the first step that fails. AuthKeySlot is the state
 * threads share; its lock guards the pointer alone, not the hashing.
 */
#include "protocol/auth.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <span>

#include "common/hex.hpp"
#include "protocol/crypto.hpp"

namespace helper {

namespace {

// The signed message in the pieces it is made of, for hashing one after the
// other: only the head "timestamp:version:" is written out, the rest are the
// request's own strings.
class SignedPieces {
 public:
  // Only the head is copied. The other pieces are views into `request`, which must outlive this
  // object and stay unchanged meanwhile.
  explicit SignedPieces(const HelperRequest& request) {
    char* const end = head_ + sizeof head_;
    char* write = std::to_chars(head_, end, request.auth.timestamp).ptr;
    *write++ = ':';
    write = std::to_chars(write, end, request.version).ptr;
    *write++ = ':';
    pieces_ = {std::string_view(head_, static_cast<std::size_t>(write - head_)), request.method, ":", request.body};
  }
  // A copy's first piece would still point into the head_ of the object it was copied from.
  SignedPieces(const SignedPieces&) = delete;
  SignedPieces& operator=(const SignedPieces&) = delete;

  std::span<const std::string_view> pieces() const { return pieces_; }

 private:
  char head_[32];  // 20 digits, a colon, 10 digits, a colon
  std::array<std::string_view, 4> pieces_;
};

}  // namespace

std::string signed_message(const HelperRequest& request) {
  const SignedPieces message(request);
  std::size_t size = 0;
  for (const std::string_view piece : message.pieces()) size += piece.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view piece : message.pieces()) text += piece;
  return text;
}

void AuthKeySlot::store(std::span<const std::uint8_t> key) {
  // Prepared before the lock is taken, so that readers wait for no more than a pointer swap.
  std::shared_ptr<const HmacSha256Key> prepared = std::make_shared<const HmacSha256Key>(key);
  std::lock_guard lock(mutex_);
  key_.swap(prepared);  // the key replaced is released after the lock
}

std::shared_ptr<const HmacSha256Key> AuthKeySlot::current() const {
  // The copied pointer keeps its key alive after the lock is dropped, even when store replaces it
  // at once.
  std::lock_guard lock(mutex_);
  return key_;
}

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

AuthVerdict verify_auth(const HelperRequest& request, const AuthKeySlot& keys, std::uint64_t now_seconds) {
  const AuthVerdict refused{};
  const auto key = keys.current();
  if (!key) return refused;

  const std::uint64_t timestamp = request.auth.timestamp;
  // The smaller value is subtracted from the larger because unsigned subtraction would wrap. With
  // a clock of 1000, timestamps 995 and 1005 both give 5 and pass; 1006 gives 6 and is refused.
  const std::uint64_t distance = timestamp > now_seconds ? timestamp - now_seconds : now_seconds - timestamp;
  if (distance > AUTH_WINDOW_SECS)
    return {false, "Request timestamp out of window: " + std::to_string(timestamp) + " vs " +
                       std::to_string(now_seconds)};

  const SignedPieces message(request);
  const auto expected = key->mac(message.pieces());
  if (!expected) return refused;
  // Exactly two hex digits per byte of the MAC, or refused: the outcome of
  // decoding first and comparing lengths after, without the allocation.
  const std::string& signature = request.auth.signature;
  // 64 digits for the 32-byte MAC. The loop below relies on this length and does no bounds check.
  if (signature.size() != 2 * expected->size()) return refused;
  Sha256Digest given{};
  for (std::size_t i = 0; i < given.size(); ++i) {
    const int high = hex_value(static_cast<unsigned char>(signature[2 * i]));
    const int low = hex_value(static_cast<unsigned char>(signature[2 * i + 1]));
    if (high < 0 || low < 0) return refused;
    // The digits `a` and `f` give 10 << 4 | 15 = 175.
    given[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (!constant_time_equal(given, *expected)) return refused;
  return {true, std::nullopt};
}

std::string sign_request(const HelperRequest& request, std::span<const std::uint8_t> key) {
  // An empty signature stands for a failed MAC; verify_auth refuses it by its length.
  const auto mac = hmac_sha256(key, signed_message(request));
  return mac ? to_hex(*mac) : std::string();
}

HelperRequest signed_request(std::string id, std::string_view method, std::string body,
                             std::span<const std::uint8_t> key) {
  HelperRequest request;
  request.version = PROTOCOL_VERSION;
  request.id = std::move(id);
  request.method = std::string(method);
  request.body = std::move(body);
  request.auth.timestamp = unix_seconds_now();
  // Must come last: the signature covers the version, method, body and timestamp set above.
  request.auth.signature = sign_request(request, key);
  return request;
}

}  // namespace helper
