#pragma once
// The authentication key: the one place its bytes live, its text is read and
// a new one is made. Every copy of the key's bytes or text is wiped when it
// ends, so that no freed memory keeps it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace helper {

// A string that wipes its whole buffer when it ends or is moved from: the
// key's text, or anything built around it (an environment block).
template <class Char>
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::basic_string<Char> text) : text_(std::move(text)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  // Appending may move the text to a larger buffer and leave the old one
  // unwiped: reserve the final size first.
  std::basic_string<Char>& get() { return text_; }
  const std::basic_string<Char>& get() const { return text_; }
  std::basic_string_view<Char> view() const { return text_; }

 private:
  // The bytes beyond the size too: a short string keeps its characters in
  // the object itself, and a moved-from one may keep them there.
  void wipe() noexcept;

  std::basic_string<Char> text_;
};

extern template class SecretString<char>;
extern template class SecretString<wchar_t>;

class AuthKey {
 public:
  // An even number of hexadecimal digits of either case, at least
  // MIN_AUTH_KEY_BYTES bytes. Failures: "is invalid hex: " with
  // decode_hex's description, or "is too short: N bytes, at least 16 are
  // required".
  [[nodiscard]] static Result<AuthKey> parse(std::string_view text);
  // The same after white space around the digits is dropped: a key file
  // saved with a line end, or a key pasted into a variable.
  [[nodiscard]] static Result<AuthKey> parse_trimmed(std::string_view text);
  // 32 bytes from the system's cryptographic random generator.
  [[nodiscard]] static Result<AuthKey> generate();

  AuthKey(const AuthKey&) = delete;
  AuthKey& operator=(const AuthKey&) = delete;
  AuthKey(AuthKey&& other) noexcept;
  AuthKey& operator=(AuthKey&& other) noexcept;
  ~AuthKey();

  // For signing; valid while this key lives.
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Two lower-case digits per byte, as parse reads them back.
  SecretString<char> to_text() const;

 private:
  explicit AuthKey(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void wipe() noexcept;

  std::vector<std::uint8_t> bytes_;
};

#ifdef _WIN32
// The environment variable as UTF-8, read and converted in wiping buffers
// only; nothing when it is unset or not valid Unicode. For HELPER_AUTH_KEY.
std::optional<SecretString<char>> secret_environment_text(const wchar_t* name);
#endif

}  // namespace helper
