#include "protocol/auth_key.hpp"

#include "common/hex.hpp"
#include "protocol/auth.hpp"
#include "protocol/crypto.hpp"

namespace helper {

template <class Char>
void SecretString<Char>::wipe() noexcept {
  // Growing within the capacity reallocates nothing and reaches every byte
  // the buffer ever held.
  text_.resize(text_.capacity());
  secure_zero(text_.data(), text_.size() * sizeof(Char));
  text_.clear();
}

template class SecretString<char>;
template class SecretString<wchar_t>;

namespace {
constexpr std::size_t kGeneratedBytes = 32;
}  // namespace

Result<AuthKey> AuthKey::parse(std::string_view text) {
  // Decoded straight into the key, so that a failure halfway wipes what was
  // decoded. The one character a failure quotes is one that no key holds.
  AuthKey key{std::vector<std::uint8_t>(text.size() / 2)};
  if (auto decoded = decode_hex_into(text, key.bytes_); !decoded)
    return Failure{"is invalid hex: " + decoded.error()};
  // An empty key makes every signature computable by anyone, and a short one
  // guessable.
  if (key.bytes_.size() < MIN_AUTH_KEY_BYTES)
    return Failure{"is too short: " + std::to_string(key.bytes_.size()) + " bytes, at least " +
                   std::to_string(MIN_AUTH_KEY_BYTES) + " are required"};
  return key;
}

Result<AuthKey> AuthKey::parse_trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return parse({});
  return parse(text.substr(first, text.find_last_not_of(space) - first + 1));
}

Result<AuthKey> AuthKey::generate() {
  AuthKey key{std::vector<std::uint8_t>(kGeneratedBytes)};
  if (!random_bytes(key.bytes_)) return Failure{"cannot generate a key"};
  return key;
}

AuthKey::AuthKey(AuthKey&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

AuthKey& AuthKey::operator=(AuthKey&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

AuthKey::~AuthKey() { wipe(); }

void AuthKey::wipe() noexcept {
  secure_zero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

SecretString<char> AuthKey::to_text() const {
  SecretString<char> text;
  text.get().reserve(bytes_.size() * 2);
  for (const std::uint8_t byte : bytes_) {
    text.get().push_back(hex_digit(byte >> 4));
    text.get().push_back(hex_digit(byte));
  }
  return text;
}

}  // namespace helper
