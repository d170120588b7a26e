/*
 * Tests existence first; reuse then needs every check to pass, and one failure means Replace.
 */
#include "key_rules.hpp"

namespace helperctl {

KeyFileAction key_file_action(const FoundKeyFile& found) {
  if (!found.exists) return KeyFileAction::Create;
  if (found.plain && found.owner_trusted && found.key_valid) return KeyFileAction::Reuse;
  return KeyFileAction::Replace;
}

}  // namespace helperctl
