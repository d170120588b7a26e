#include <windows.h>
#include <bcrypt.h>

#include <mutex>

#include "protocol/crypto.hpp"
#include "win32/owners.hpp"

namespace helper {
namespace {

// One provider per algorithm for the whole process: opening a provider is
// far more expensive than hashing a request, and a provider never changes.
win32::UniqueAlgorithmProvider open_provider(ULONG flags) {
  win32::UniqueAlgorithmProvider provider;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(provider.put(), BCRYPT_SHA256_ALGORITHM, nullptr, flags)))
    provider.release();  // a failed open leaves nothing to close
  return provider;
}

BCRYPT_ALG_HANDLE hmac_provider() {
  static const win32::UniqueAlgorithmProvider provider = open_provider(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return provider.get();
}

BCRYPT_ALG_HANDLE hash_provider() {
  static const win32::UniqueAlgorithmProvider provider = open_provider(0);
  return provider.get();
}

win32::UniqueHashObject create_hash(BCRYPT_ALG_HANDLE provider, std::span<const std::uint8_t> secret) {
  win32::UniqueHashObject hash;
  if (provider == nullptr ||
      !BCRYPT_SUCCESS(BCryptCreateHash(provider, hash.put(), nullptr, 0,
                                       const_cast<PUCHAR>(secret.empty() ? nullptr : secret.data()),
                                       static_cast<ULONG>(secret.size()), 0)))
    hash.release();
  return hash;
}

bool hash_data(BCRYPT_HASH_HANDLE hash, const void* data, std::size_t size) {
  auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(size > 0x40000000 ? 0x40000000 : size);
    if (!BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes), chunk, 0))) return false;
    bytes += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace

std::optional<Sha256Digest> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  Sha256Digest digest{};
  const win32::UniqueHashObject hash = create_hash(hmac_provider(), key);
  if (!hash || !hash_data(hash.get(), message.data(), message.size()) ||
      !BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0)))
    return std::nullopt;
  return digest;
}

// The keyed hash object is never fed itself: each message is hashed in a
// duplicate. CNG does not promise that one hash object may be read from
// several threads at once, so the duplication is done under a lock.
struct HmacSha256Key::State {
  std::mutex mutex;
  win32::UniqueHashObject keyed;
};

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key) : state_(std::make_unique<State>()) {
  state_->keyed = create_hash(hmac_provider(), key);
}

HmacSha256Key::~HmacSha256Key() = default;

std::optional<Sha256Digest> HmacSha256Key::mac(std::span<const std::string_view> pieces) const {
  win32::UniqueHashObject hash;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->keyed) return std::nullopt;
    if (!BCRYPT_SUCCESS(BCryptDuplicateHash(state_->keyed.get(), hash.put(), nullptr, 0, 0))) {
      hash.release();  // a failed duplicate leaves nothing to destroy
      return std::nullopt;
    }
  }
  for (const std::string_view piece : pieces)
    if (!hash_data(hash.get(), piece.data(), piece.size())) return std::nullopt;
  Sha256Digest digest{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0)))
    return std::nullopt;
  return digest;
}

bool random_bytes(std::span<std::uint8_t> bytes) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

struct Sha256::State {
  win32::UniqueHashObject hash = create_hash(hash_provider(), {});
  bool ok = static_cast<bool>(hash);
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

bool Sha256::valid() const { return state_->ok; }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (state_->ok) state_->ok = hash_data(state_->hash.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  if (state_->ok)
    state_->ok =
        BCRYPT_SUCCESS(BCryptFinishHash(state_->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0));
  return digest;
}

}  // namespace helper
