#include <windows.h>
#include <bcrypt.h>

#include "rpc/crypto.hpp"

namespace helper {
namespace {

// One provider per algorithm for the whole process: opening a provider is
// far more expensive than hashing a request.
class Provider {
 public:
  explicit Provider(ULONG flags) {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, flags)))
      handle_ = nullptr;
  }
  ~Provider() {
    if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

BCRYPT_ALG_HANDLE hmac_provider() {
  static const Provider provider(BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return provider.get();
}

BCRYPT_ALG_HANDLE hash_provider() {
  static const Provider provider(0);
  return provider.get();
}

class HashHandle {
 public:
  HashHandle(BCRYPT_ALG_HANDLE provider, std::span<const std::uint8_t> secret) {
    if (provider == nullptr ||
        !BCRYPT_SUCCESS(BCryptCreateHash(provider, &handle_, nullptr, 0,
                                         const_cast<PUCHAR>(secret.empty() ? nullptr : secret.data()),
                                         static_cast<ULONG>(secret.size()), 0)))
      handle_ = nullptr;
  }
  ~HashHandle() {
    if (handle_ != nullptr) BCryptDestroyHash(handle_);
  }
  HashHandle(const HashHandle&) = delete;
  HashHandle& operator=(const HashHandle&) = delete;
  BCRYPT_HASH_HANDLE get() const { return handle_; }

 private:
  BCRYPT_HASH_HANDLE handle_ = nullptr;
};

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
  HashHandle hash(hmac_provider(), key);
  if (hash.get() == nullptr || !hash_data(hash.get(), message.data(), message.size()) ||
      !BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0)))
    return std::nullopt;
  return digest;
}

struct Sha256::State {
  HashHandle hash{hash_provider(), {}};
  bool ok = hash.get() != nullptr;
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

#include "rpc/crypto_common.inc"

}  // namespace helper
