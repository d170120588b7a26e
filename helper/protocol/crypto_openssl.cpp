#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "protocol/crypto.hpp"

namespace helper {

std::optional<Sha256Digest> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  Sha256Digest digest{};
  unsigned int length = 0;
  static constexpr std::uint8_t no_key = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &no_key : key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length) == nullptr ||
      length != digest.size())
    return std::nullopt;
  return digest;
}

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  bool ok = false;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  state_->ok = state_->context != nullptr && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

bool Sha256::valid() const { return state_->ok; }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (state_->ok) state_->ok = EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) == 1;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (state_->ok) state_->ok = EVP_DigestFinal_ex(state_->context, digest.data(), &length) == 1;
  return digest;
}

}  // namespace helper
