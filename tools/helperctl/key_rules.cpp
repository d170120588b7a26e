#include "key_rules.hpp"

#include "common/hex.hpp"
#include "protocol/auth.hpp"

namespace helperctl {

KeySource key_source(bool environment_set, bool key_file_option) {
  if (environment_set) return KeySource::Environment;
  if (key_file_option) return KeySource::KeyFileOption;
  return KeySource::MachineKeyFile;
}

helper::Result<std::vector<std::uint8_t>> parse_key_text(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return helper::Failure{"is empty"};
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  auto key = helper::decode_hex(text);
  // decode_hex names the offending character: the key's text stays unquoted.
  if (!key) return helper::Failure{"is not hexadecimal"};
  if (key->size() < helper::MIN_AUTH_KEY_BYTES)
    return helper::Failure{"is too short: at least " + std::to_string(helper::MIN_AUTH_KEY_BYTES) +
                           " bytes are required"};
  return key;
}

KeyFileAction key_file_action(const FoundKeyFile& found) {
  if (!found.exists) return KeyFileAction::Create;
  if (found.plain && found.owner_trusted && found.key_valid) return KeyFileAction::Reuse;
  return KeyFileAction::Replace;
}

}  // namespace helperctl
