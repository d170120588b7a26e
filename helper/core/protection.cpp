#include "core/protection.hpp"

namespace helper {
namespace {

constexpr char kEveryone[] = "everyone (no access list)";
constexpr char kNoOwner[] = "nobody named as owner";

// Access rights, by value: the Windows names are macros where <windows.h> is
// included. Where a file right and a folder right share a bit, both are named.
constexpr std::uint32_t kWriteDataOrAddFile = 0x2;           // FILE_WRITE_DATA, FILE_ADD_FILE
constexpr std::uint32_t kAppendDataOrAddSubdirectory = 0x4;  // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
constexpr std::uint32_t kWriteExtendedAttributes = 0x10;     // FILE_WRITE_EA
constexpr std::uint32_t kDeleteChild = 0x40;                 // FILE_DELETE_CHILD
constexpr std::uint32_t kWriteAttributes = 0x100;            // FILE_WRITE_ATTRIBUTES
constexpr std::uint32_t kDelete = 0x10000;                   // DELETE
constexpr std::uint32_t kWriteDac = 0x40000;                 // WRITE_DAC
constexpr std::uint32_t kWriteOwner = 0x80000;               // WRITE_OWNER
constexpr std::uint32_t kMaximumAllowed = 0x02000000;        // MAXIMUM_ALLOWED
constexpr std::uint32_t kGenericAll = 0x10000000;            // GENERIC_ALL
constexpr std::uint32_t kGenericWrite = 0x40000000;          // GENERIC_WRITE

// Rights that let a holder change a file: its bytes, its existence (deleting
// or renaming it away makes room for another), or who may do either (its
// access list and owner). The generic rights and MAXIMUM_ALLOWED rarely
// appear on an entry that applies to the object (inheritance maps generic
// rights to specific ones), but an entry that holds them must not slip
// through.
//
// Writing attributes or extended attributes cannot rewrite the code. They are
// counted all the same: both are write rights (FILE_GENERIC_WRITE holds them),
// no sound installation grants them to users, and leaving them out would rest
// on the claim that no file system feature or filter ever acts on them.
constexpr std::uint32_t kChangesFile = kWriteDataOrAddFile | kAppendDataOrAddSubdirectory | kWriteExtendedAttributes |
                                       kWriteAttributes | kDelete | kWriteDac | kWriteOwner | kMaximumAllowed |
                                       kGenericAll | kGenericWrite;

// On a folder the write and append bits mean adding a file or a subfolder (a
// library beside the core, a "core.exe.local" redirection folder). A folder
// adds FILE_DELETE_CHILD, which removes any child whatever the child's own
// access list says; on a file that bit means nothing. Execute (0x20, traverse
// on a folder) changes neither.
constexpr std::uint32_t kChangesFolder = kChangesFile | kDeleteChild;

// The account the service runs as can do whatever the service can, so it is
// trusted too; as LocalSystem it adds nobody.
bool is_trusted_principal(std::string_view sid, std::string_view service_account_sid) {
  return sid == LOCAL_SYSTEM_SID || sid == ADMINISTRATORS_SID || sid == TRUSTED_INSTALLER_SID ||
         (!service_account_sid.empty() && sid == service_account_sid);
}

// OWNER RIGHTS stands for whoever owns the object. CREATOR OWNER is replaced
// by the creator only when an entry is inherited; on an entry that applies to
// the object itself nothing says whom it grants, so it is not trusted.
bool is_trusted(std::string_view sid, std::string_view owner_sid, std::string_view service_account_sid) {
  if (sid == OWNER_RIGHTS_SID) return is_trusted_principal(owner_sid, service_account_sid);
  return is_trusted_principal(sid, service_account_sid);
}

bool contains(const std::vector<std::string>& sids, std::string_view sid) {
  for (const auto& one : sids)
    if (one == sid) return true;
  return false;
}

// The rights a generic bit stands for on a file or folder (the file
// GENERIC_MAPPING); MAXIMUM_ALLOWED on an entry grants nothing by itself.
constexpr std::uint32_t kFileGenericRead = 0x120089;
constexpr std::uint32_t kFileGenericWrite = 0x120116;
constexpr std::uint32_t kFileGenericExecute = 0x1200a0;
constexpr std::uint32_t kFileAllAccess = 0x1f01ff;
constexpr std::uint32_t kGenericExecute = 0x20000000;
constexpr std::uint32_t kGenericRead = 0x80000000;

std::uint32_t mapped(std::uint32_t mask) {
  std::uint32_t rights = mask & 0x00ffffff & ~kMaximumAllowed;
  if (mask & kGenericRead) rights |= kFileGenericRead;
  if (mask & kGenericWrite) rights |= kFileGenericWrite;
  if (mask & kGenericExecute) rights |= kFileGenericExecute;
  if (mask & kGenericAll) rights |= kFileAllAccess;
  return rights;
}

}  // namespace

bool grants(const SecurityFacts& facts, const TokenSids& sids, std::uint32_t wanted) {
  if (!facts.has_access_list) return true;
  std::uint32_t granted = 0;
  for (const auto& entry : facts.entries) {
    if (entry.inherit_only || entry.kind == AccessEntry::Kind::Other) continue;
    // OWNER RIGHTS stands for the owner; CREATOR OWNER on an entry that
    // applies to the object itself stands for nobody.
    const bool owner_rights = entry.sid == OWNER_RIGHTS_SID;
    const auto names = [&](const std::vector<std::string>& set) {
      return owner_rights ? contains(set, facts.owner_sid) : contains(set, entry.sid);
    };
    const std::uint32_t rights = mapped(entry.mask);
    if (entry.kind == AccessEntry::Kind::Deny) {
      // A right denied before it was granted stays denied.
      if ((names(sids.enabled) || names(sids.deny_only)) && (rights & wanted & ~granted) != 0) return false;
    } else if (names(sids.enabled)) {
      granted |= rights & wanted;
    }
    if ((granted & wanted) == wanted) return true;
  }
  return false;
}

std::optional<std::string> untrusted_modifier(const SecurityFacts& facts, ProtectedObject kind,
                                              std::string_view service_account_sid) {
  if (!facts.has_access_list) return kEveryone;
  // An owner may always rewrite the access list, whatever it says.
  if (facts.owner_sid.empty()) return kNoOwner;
  if (!is_trusted_principal(facts.owner_sid, service_account_sid)) return facts.owner_sid;

  const std::uint32_t changing = kind == ProtectedObject::Folder ? kChangesFolder : kChangesFile;
  for (const auto& entry : facts.entries) {
    // Deny entries only take rights away, and whether one reaches a given
    // user depends on group membership and order: not crediting them can
    // only make the answer stricter. Inherit-only entries do not apply to
    // the object, and audit and unknown entries grant nothing.
    if (entry.kind != AccessEntry::Kind::Allow || entry.inherit_only) continue;
    if ((entry.mask & changing) != 0 && !is_trusted(entry.sid, facts.owner_sid, service_account_sid)) return entry.sid;
  }
  return std::nullopt;
}

}  // namespace helper
