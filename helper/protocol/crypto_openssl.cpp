/*
 * Implements the hashing, HMAC and random functions with OpenSSL's libcrypto. HmacSha256Key keeps
 * one context set up with the key, and each MAC runs in a duplicate of it; Sha256 feeds a single
 * context step by step. Library failures become an empty optional, a false result or a cleared
 * `ok` flag, never an exception raised here.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "protocol/crypto.hpp"

namespace helper {

std::optional<Sha256Digest> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Gives an empty key a valid address, as the data pointer of an empty span may be null. The
  // length stays 0, so the byte is not read.
  static constexpr std::uint8_t no_key = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &no_key : key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length) == nullptr ||
      length != digest.size())
    return std::nullopt;
  return digest;
}

namespace {

// Lets every early return below free its context without a call of its own.
struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacContextFree>;

}  // namespace

// The keyed context is never updated itself: each message is hashed in a
// copy, which starts from the key's padded blocks already hashed. Freeing
// the context wipes them.
struct HmacSha256Key::State {
  MacContext keyed;
};

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key) : state_(std::make_unique<State>()) {
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  // The constructor reports no failure: `keyed` stays null, and mac then returns nothing for each
  // message.
  if (hmac == nullptr) return;
  MacContext context{EVP_MAC_CTX_new(hmac)};
  EVP_MAC_free(hmac);  // the context holds a reference of its own
  // A writable array because the parameter constructor takes a non-const pointer. The size 0
  // passed with it makes OpenSSL measure the string itself.
  char digest[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // To EVP_MAC_init a null key pointer means that no key is given, which differs from a key of
  // length zero.
  static constexpr std::uint8_t no_key = 0;
  if (context && EVP_MAC_init(context.get(), key.empty() ? &no_key : key.data(), key.size(), params) == 1)
    state_->keyed = std::move(context);
}

HmacSha256Key::~HmacSha256Key() = default;

std::optional<Sha256Digest> HmacSha256Key::mac(std::span<const std::string_view> pieces) const {
  if (!state_->keyed) return std::nullopt;
  // Finishing a context uses it up, so the keyed one is left as it is for the next message.
  const MacContext context{EVP_MAC_CTX_dup(state_->keyed.get())};
  if (!context) return std::nullopt;
  for (const std::string_view piece : pieces)
    if (EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(piece.data()), piece.size()) != 1)
      return std::nullopt;
  Sha256Digest digest{};
  std::size_t length = 0;
  if (EVP_MAC_final(context.get(), digest.data(), &length, digest.size()) != 1 || length != digest.size())
    return std::nullopt;
  return digest;
}

bool random_bytes(std::span<std::uint8_t> bytes) {
  return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
}

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  bool ok = false;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Owned by the state before it is initialised, so the destructor frees it when the set-up fails.
  // EVP_MD_CTX_free accepts null.
  state_->context = EVP_MD_CTX_new();
  state_->ok = state_->context != nullptr && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

bool Sha256::valid() const { return state_->ok; }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // A failure sticks: once `ok` is false, later updates and finish skip the library.
  if (state_->ok) state_->ok = EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) == 1;
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Failure shows in `ok` and not in the return value, so valid() has to be asked after finish
  // before the digest is relied on.
  if (state_->ok) state_->ok = EVP_DigestFinal_ex(state_->context, digest.data(), &length) == 1;
  return digest;
}

}  // namespace helper
