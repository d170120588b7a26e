// Hex decoding and signature checks on arbitrary input: never accepted unless
// the signature is the real one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "protocol/auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto hex = helper::decode_hex(text);
  if (hex && hex.value().size() * 2 != text.size()) std::abort();

  static helper::AuthKeySlot keys;
  static const std::vector<std::uint8_t> key = helper::decode_hex("000102030405060708090a0b0c0d0e0f").value();
  keys.store(key);
  const std::size_t split = size / 2;
  helper::HelperRequest request{1, "", text.substr(0, split), text.substr(split), {1000, text}};
  const bool accepted = helper::verify_auth(request, keys, 1000).accepted;
  if (accepted && text != helper::sign_request(request, key)) {
    // Only the real signature, in any letter case, may pass.
    std::string lower = text;
    for (auto& c : lower) c = helper::fold_ascii(c);
    if (lower != helper::sign_request(request, key)) std::abort();
  }
  return 0;
}
