#pragma once
// Whether anyone but the system's own principals can change a file or a
// folder, judged from its owner and access list. The core is started as
// LocalSystem, so its executable and the folder it loads libraries from must
// be beyond the reach of ordinary users: a digest pins the file's bytes, not
// what sits next to it.
//
// The judgement is pure and built in both flavours; only the reading of a
// security descriptor is Windows code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "common/result.hpp"
#endif

namespace helper {

// The principals trusted to change the core and its folder.
inline constexpr std::string_view LOCAL_SYSTEM_SID = "S-1-5-18";
inline constexpr std::string_view ADMINISTRATORS_SID = "S-1-5-32-544";
inline constexpr std::string_view TRUSTED_INSTALLER_SID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// Stand-ins that an access entry may name instead of a principal.
inline constexpr std::string_view OWNER_RIGHTS_SID = "S-1-3-4";
inline constexpr std::string_view CREATOR_OWNER_SID = "S-1-3-0";

// One access entry, its SID in string form ("S-1-5-18").
struct AccessEntry {
  enum class Kind { Allow, Deny, Other };  // Other: audit, alarm and unknown types
  Kind kind = Kind::Allow;
  std::string sid;
  std::uint32_t mask = 0;
  bool inherit_only = false;  // INHERIT_ONLY_ACE: applies to children only
};

// What a security descriptor says about who may change an object.
struct SecurityFacts {
  std::string owner_sid;        // empty when the descriptor names no owner
  bool has_access_list = true;  // false: no DACL, or a NULL one, which grants everyone everything
  std::vector<AccessEntry> entries;
};

enum class ProtectedObject { File, Folder };

// Nothing when only LocalSystem, Administrators and TrustedInstaller (and
// `service_account_sid`, the account the service itself runs as, which is
// LocalSystem on a sound install) can change the object; otherwise who else
// can, for the log: a SID string,
// "everyone (no access list)" or "nobody named as owner".
//
// It errs towards refusing: deny entries are not credited, a SID is trusted
// only in its exact canonical spelling, and CREATOR OWNER on an entry that
// applies to the object itself counts as somebody else.
std::optional<std::string> untrusted_modifier(const SecurityFacts& facts, ProtectedObject kind,
                                              std::string_view service_account_sid = {});

// The SIDs an access check matches for one token: its user and enabled
// groups, and the groups that count only for deny entries.
struct TokenSids {
  std::vector<std::string> enabled;
  std::vector<std::string> deny_only;
};

// Adding a file and adding a subfolder (FILE_ADD_FILE, FILE_ADD_SUBDIRECTORY).
inline constexpr std::uint32_t FOLDER_WRITE_RIGHTS = 0x2 | 0x4;

// Whether a token with `sids` is granted every right in `wanted` on the
// object, as the system's access check decides it: the entries in order,
// each right settled by the first allow or deny entry that names it for one
// of the token's SIDs; no access list grants everything. Generic rights on an
// entry count as what they mean for a file or folder. The owner's implicit
// rights (to read and change the access list) are not counted: they are not
// the right to add a file.
bool grants(const SecurityFacts& facts, const TokenSids& sids, std::uint32_t wanted);

#ifdef _WIN32
// The owner and access list of a file or folder; `object` must have been
// opened with READ_CONTROL.
[[nodiscard]] Result<SecurityFacts> read_security_facts(HANDLE object);

// read_security_facts, then untrusted_modifier with this process's own
// account as the service account.
[[nodiscard]] Result<std::optional<std::string>> untrusted_modifier_of(HANDLE object, ProtectedObject kind);
#endif

}  // namespace helper
