#pragma once
// What helperctl decides about keys without touching the system: where a
// key comes from, how a key file reads, and what the machine set-up does
// with a key file it finds. Builds natively for its tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace helperctl {

// The machine's key file, under the ProgramData folder: written by
// `machine-install`, read by the desktop application and by helperctl.
inline constexpr wchar_t MACHINE_KEY_FOLDER[] = L"CorviaTasvel";
inline constexpr wchar_t MACHINE_KEY_FILE[] = L"helper.key";

// HELPER_AUTH_KEY first, then --key-file, then the machine's key file.
enum class KeySource { Environment, KeyFileOption, MachineKeyFile };
KeySource key_source(bool environment_set, bool key_file_option);

// A key file's text: hexadecimal digits, with white space around them. At
// least MIN_AUTH_KEY_BYTES bytes. Failures never quote the text.
[[nodiscard]] helper::Result<std::vector<std::uint8_t>> parse_key_text(std::string_view text);

// What the machine set-up found at the key file's place.
struct FoundKeyFile {
  bool exists = false;
  bool plain = false;           // a file with one name: no link, no reparse point
  bool owner_trusted = false; // owner SYSTEM, Administrators or the account doing the set-up:
                               // no ordinary user created it
  bool key_valid = false;       // parse_key_text accepts it
};

// Reuse keeps the key across a reinstall or an upgrade. A file that a user
// could have planted (someone else owns it) or that is a link is replaced:
// its key could be known to someone else.
enum class KeyFileAction { Create, Reuse, Replace };
KeyFileAction key_file_action(const FoundKeyFile& found);

}  // namespace helperctl
