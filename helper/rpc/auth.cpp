/*
 * Signs requests and checks their signatures with HMAC-SHA256 under a shared key. Signing and
 * checking both build their input with signed_message, so they agree as long as the key and the
 * signed fields do. The process-wide slot guards the key with a mutex, and a check works on its
 * own copy, which it wipes when done.
 */
#include "rpc/auth.hpp"

#include <chrono>

#include "rpc/crypto.hpp"

namespace helper {
namespace {

// Gives -1 for a byte that is no hex digit; callers must test for it before they combine two
// digits.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as a character in single quotes, control characters
// escaped so the description stays one readable line.
std::string quoted_character(unsigned char byte) {
  switch (byte) {
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case 0: return "'\\0'";
    default: break;
  }
  static constexpr char digits[] = "0123456789abcdef";
  if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F) || byte == 0xAD) {
    std::string text = "'\\u{";
    if (byte >= 0x10) text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
    return text + "}'";
  }
  // A byte is reported as the Latin-1 character of the same value.
  std::string text = "'";
  if (byte < 0x80) {
    text.push_back(static_cast<char>(byte));
  } else {
    // The two-byte UTF-8 form: 0xE9 becomes 0xC3 0xA9.
    text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
  return text + "'";
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return Failure{"Odd number of digits"};
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(static_cast<unsigned char>(text[i]));
    if (high < 0)
      return Failure{"Invalid character " + quoted_character(static_cast<unsigned char>(text[i])) + " at position " +
                     std::to_string(i)};
    const int low = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (low < 0)
      return Failure{"Invalid character " + quoted_character(static_cast<unsigned char>(text[i + 1])) +
                     " at position " + std::to_string(i + 1)};
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

// The field order and the colons are part of the protocol, and changing either invalidates
// signatures made by the other side. Timestamp 100, version 1, method helper.ping and an empty
// body give 100:1:helper.ping: with the last colon kept.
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

AuthKeySlot& AuthKeySlot::instance() {
  static AuthKeySlot slot;
  return slot;
}

AuthKeySlot::~AuthKeySlot() {
  if (key_) secure_zero(key_->data(), key_->size());
}

void AuthKeySlot::store(std::vector<std::uint8_t> key) {
  std::lock_guard lock(mutex_);
  // Wiped before the assignment, which would otherwise release the old key's memory with the bytes
  // still in it.
  if (key_) secure_zero(key_->data(), key_->size());
  key_ = std::move(key);
}

// Handing out a copy keeps the lock short and lets a check finish with one key even if another is
// stored meanwhile. The caller has to wipe the copy.
std::optional<std::vector<std::uint8_t>> AuthKeySlot::copy() const {
  std::lock_guard lock(mutex_);
  return key_;
}

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 counts as 0 instead of wrapping to a huge number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool verify_auth(const HelperRequest& request, const AuthKeySlot& keys, ServiceLog& log, std::uint64_t now_seconds) {
  auto key = keys.copy();
  if (!key) return false;
  // Declared right after the copy is known to exist, so that its destructor clears the key on
  // every return below.
  struct Wipe {
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { secure_zero(bytes.data(), bytes.size()); }
  } wipe{*key};

  const std::uint64_t timestamp = request.auth.timestamp;
  // The smaller value is taken from the larger because unsigned subtraction would wrap: 95 and 105
  // are both 5 away from 100. A distance equal to the window is still accepted.
  const std::uint64_t distance = timestamp > now_seconds ? timestamp - now_seconds : now_seconds - timestamp;
  if (distance > AUTH_WINDOW_SECS) {
    log.append("Request timestamp out of window: " + std::to_string(timestamp) + " vs " + std::to_string(now_seconds));
    return false;
  }

  const auto expected = hmac_sha256(*key, signed_message(request));
  if (!expected) return false;
  // Exactly two hex digits per byte of the MAC, or refused: the outcome of
  // decoding first and comparing lengths after, without the allocation.
  const std::string& signature = request.auth.signature;
  // Also keeps the indexes in the loop below within the signature: 32 bytes need exactly 64
  // digits.
  if (signature.size() != 2 * expected->size()) return false;
  Sha256Digest given{};
  for (std::size_t i = 0; i < given.size(); ++i) {
    const int high = hex_value(static_cast<unsigned char>(signature[2 * i]));
    const int low = hex_value(static_cast<unsigned char>(signature[2 * i + 1]));
    if (high < 0 || low < 0) return false;
    given[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  // An ordinary comparison may stop at the first difference, and its timing would then show how
  // much of the MAC matched.
  return constant_time_equal(given, *expected);
}

bool verify_auth(const HelperRequest& request) {
  return verify_auth(request, AuthKeySlot::instance(), ServiceLog::instance(), unix_seconds_now());
}

// An empty result means the MAC could not be computed; verify_auth refuses such a signature for
// its length.
std::string sign_request(const HelperRequest& request, const std::vector<std::uint8_t>& key) {
  const auto mac = hmac_sha256(key, signed_message(request));
  return mac ? to_hex(*mac) : std::string();
}

}  // namespace helper
