#pragma once
// SHA-256 and HMAC-SHA256: BCrypt on Windows, OpenSSL's libcrypto elsewhere.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace helper {

using Sha256Digest = std::array<std::uint8_t, 32>;

// RFC 2104 with SHA-256; keys longer than the 64-byte block are hashed first.
// Nothing when the backend fails, so that a failure can never match.
std::optional<Sha256Digest> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

// HMAC-SHA256 under one key for many messages. The key is taken in once, so
// that a message costs the hashing of its own bytes and not the key's set-up
// again. Never changed after construction: one key serves several threads.
class HmacSha256Key {
 public:
  explicit HmacSha256Key(std::span<const std::uint8_t> key);
  ~HmacSha256Key();
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;

  // The MAC of the pieces one after the other, as hmac_sha256 gives it for
  // their concatenation; nothing when the backend fails.
  std::optional<Sha256Digest> mac(std::span<const std::string_view> pieces) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Incremental SHA-256 (FIPS 180-4).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the backend failed; the hash is then unusable.
  bool valid() const;
  void update(std::span<const std::uint8_t> bytes);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Compares every byte pair and combines the results without an early exit.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Fills `bytes` from the system's cryptographic random generator; false when
// it fails.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> bytes);

// Overwrites secret bytes in a way the compiler does not remove.
void secure_zero(void* data, std::size_t size);

}  // namespace helper
