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
  constexpr std::string_view space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return Failure{"is empty"};
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  // Decoded straight into the key, so that a failure halfway wipes what was
  // decoded. No failure names the offending character: the text stays unquoted.
  if (text.size() % 2 != 0) return Failure{"is not hexadecimal"};
  AuthKey key{std::vector<std::uint8_t>(text.size() / 2)};
  for (std::size_t i = 0; i < key.bytes_.size(); ++i) {
    const int high = hex_value(static_cast<unsigned char>(text[2 * i]));
    const int low = hex_value(static_cast<unsigned char>(text[2 * i + 1]));
    if (high < 0 || low < 0) return Failure{"is not hexadecimal"};
    key.bytes_[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (key.bytes_.size() < MIN_AUTH_KEY_BYTES)
    return Failure{"is too short: at least " + std::to_string(MIN_AUTH_KEY_BYTES) + " bytes are required"};
  return key;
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
