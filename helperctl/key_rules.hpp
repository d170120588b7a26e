#pragma once
// What the machine set-up decides about a key file it finds, without
// touching the system. Builds natively for its tests.

namespace helperctl {

// What the machine set-up found at the key file's place.
struct FoundKeyFile {
  bool exists = false;
  bool plain = false;          // a file with one name: no link, no reparse point
  bool owner_trusted = false;  // owner SYSTEM, Administrators or the account doing the set-up:
                               // no ordinary user created it
  bool key_valid = false;      // AuthKey::parse accepts it
};

// Reuse keeps the key across a reinstall or an upgrade. A file that a user
// could have planted (someone else owns it) or that is a link is replaced:
// its key could be known to someone else.
enum class KeyFileAction { Create, Reuse, Replace };
KeyFileAction key_file_action(const FoundKeyFile& found);

}  // namespace helperctl
