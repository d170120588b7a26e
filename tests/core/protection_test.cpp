#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/protection.hpp"

namespace helper {
namespace {

// Written out rather than taken from the header, so a mistyped constant there
// shows up here.
const std::string kSystem = "S-1-5-18";
const std::string kAdministrators = "S-1-5-32-544";
const std::string kTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const std::string kUsers = "S-1-5-32-545";
const std::string kAuthenticatedUsers = "S-1-5-11";
const std::string kEveryone = "S-1-1-0";
const std::string kCreatorOwner = "S-1-3-0";
const std::string kOwnerRights = "S-1-3-4";
const std::string kAllApplicationPackages = "S-1-15-2-1";
const std::string kAllRestrictedApplicationPackages = "S-1-15-2-2";
const std::string kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

constexpr std::uint32_t kFullControl = 0x1f01ff;
constexpr std::uint32_t kModify = 0x1301bf;
constexpr std::uint32_t kReadExecute = 0x1200a9;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kGenericReadExecute = 0xa0000000;
constexpr std::uint32_t kAddFile = 0x2;

AccessEntry allow(const std::string& sid, std::uint32_t mask) { return {AccessEntry::Kind::Allow, sid, mask, false}; }
// An entry only for what is created inside.
AccessEntry allow_children(const std::string& sid, std::uint32_t mask) {
  return {AccessEntry::Kind::Allow, sid, mask, true};
}
AccessEntry deny(const std::string& sid, std::uint32_t mask) { return {AccessEntry::Kind::Deny, sid, mask, false}; }
AccessEntry audit(const std::string& sid, std::uint32_t mask) { return {AccessEntry::Kind::Other, sid, mask, false}; }

// The system's principals in full control, as on any installed folder.
std::vector<AccessEntry> with_system(std::vector<AccessEntry> more) {
  std::vector<AccessEntry> entries = {allow(kSystem, kFullControl), allow(kAdministrators, kFullControl)};
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// Laid out as "C:\Program Files" is.
const SecurityFacts kProgramFiles{kTrustedInstaller,
                                  true,
                                  {
                                      allow(kTrustedInstaller, kFullControl),
                                      allow_children(kTrustedInstaller, kGenericAll),
                                      allow(kSystem, kModify),
                                      allow_children(kSystem, kGenericAll),
                                      allow(kAdministrators, kModify),
                                      allow_children(kAdministrators, kGenericAll),
                                      allow(kUsers, kReadExecute),
                                      allow_children(kUsers, kGenericReadExecute),
                                      allow_children(kCreatorOwner, kGenericAll),
                                      allow(kAllApplicationPackages, kReadExecute),
                                      allow_children(kAllApplicationPackages, kGenericReadExecute),
                                      allow(kAllRestrictedApplicationPackages, kReadExecute),
                                      allow_children(kAllRestrictedApplicationPackages, kGenericReadExecute),
                                  }};

struct Case {
  const char* name;
  SecurityFacts facts;
  ProtectedObject kind;
  std::optional<std::string> modifier;  // nothing: only the system can change it
};

const Case kCases[] = {
    {"program files folder", kProgramFiles, ProtectedObject::Folder, std::nullopt},
    {"installed file",
     {kAdministrators, true, with_system({allow(kUsers, kReadExecute), allow(kAllApplicationPackages, kReadExecute)})},
     ProtectedObject::File,
     std::nullopt},
    {"user profile folder", {kUser, true, with_system({allow(kUser, kFullControl)})}, ProtectedObject::Folder, kUser},
    {"folder owned by a user who granted nothing to himself",
     {kUser, true, with_system({})},
     ProtectedObject::Folder,
     kUser},
    {"users may add files",
     {kAdministrators, true, with_system({allow(kUsers, kReadExecute), allow(kUsers, kAddFile)})},
     ProtectedObject::Folder,
     kUsers},
    {"authenticated users may modify",
     {kSystem, true, with_system({allow(kAuthenticatedUsers, kModify)})},
     ProtectedObject::File,
     kAuthenticatedUsers},
    {"everyone may read and execute",
     {kSystem, true, with_system({allow(kEveryone, kReadExecute), allow(kEveryone, kGenericReadExecute)})},
     ProtectedObject::Folder,
     std::nullopt},
    {"null access list", {kSystem, false, {}}, ProtectedObject::File, "everyone (no access list)"},
    {"empty access list", {kSystem, true, {}}, ProtectedObject::Folder, std::nullopt},
    {"no owner", {"", true, with_system({})}, ProtectedObject::File, "nobody named as owner"},
    {"a deny before the allow does not take it back",
     {kSystem, true, with_system({deny(kUsers, 0xffffffff), deny(kEveryone, 0xffffffff), allow(kUsers, kAddFile)})},
     ProtectedObject::Folder,
     kUsers},
    {"a deny grants nothing",
     {kSystem, true, with_system({deny(kEveryone, kModify)})},
     ProtectedObject::Folder,
     std::nullopt},
    {"inherit-only write for users",
     {kSystem, true, with_system({allow_children(kUsers, kGenericAll)})},
     ProtectedObject::Folder,
     std::nullopt},
    {"audit entry for users",
     {kSystem, true, with_system({audit(kUsers, kFullControl)})},
     ProtectedObject::File,
     std::nullopt},
    {"owner rights, trusted owner",
     {kAdministrators, true, with_system({allow(kOwnerRights, kFullControl)})},
     ProtectedObject::Folder,
     std::nullopt},
    {"owner rights, user owner",
     {kUser, true, with_system({allow(kOwnerRights, kFullControl)})},
     ProtectedObject::Folder,
     kUser},
    {"creator owner applying to the folder itself",
     {kSystem, true, with_system({allow(kCreatorOwner, kGenericAll)})},
     ProtectedObject::Folder,
     kCreatorOwner},
    {"the first untrusted writer is named",
     {kSystem, true,
      with_system({allow(kUsers, kReadExecute), allow(kAuthenticatedUsers, kModify), allow(kUser, kModify)})},
     ProtectedObject::File,
     kAuthenticatedUsers},
    // Trust goes by the whole SID, and only in its canonical spelling.
    {"owner extends the system's SID", {"S-1-5-18-1", true, {}}, ProtectedObject::File, "S-1-5-18-1"},
    {"writer extends the administrators' SID",
     {kSystem, true, {allow("S-1-5-32-5440", kFullControl)}},
     ProtectedObject::File,
     "S-1-5-32-5440"},
    {"writer is a prefix of TrustedInstaller's SID",
     {kSystem, true, {allow("S-1-5-80-956008885", kFullControl)}},
     ProtectedObject::File,
     "S-1-5-80-956008885"},
    {"owner in lower case", {"s-1-5-18", true, {}}, ProtectedObject::File, "s-1-5-18"},
};

TEST(UntrustedModifier, NamesWhoElseCanChangeTheObject) {
  for (const auto& c : kCases) EXPECT_EQ(untrusted_modifier(c.facts, c.kind), c.modifier) << c.name;
}

struct Right {
  const char* name;
  std::uint32_t mask;
  bool changes_file;
  bool changes_folder;
};

// Each right alone, granted to Users on an object only the system owns.
const Right kRights[] = {
    {"FILE_READ_DATA / FILE_LIST_DIRECTORY", 0x1, false, false},
    {"FILE_WRITE_DATA / FILE_ADD_FILE", 0x2, true, true},
    {"FILE_APPEND_DATA / FILE_ADD_SUBDIRECTORY", 0x4, true, true},
    {"FILE_READ_EA", 0x8, false, false},
    {"FILE_WRITE_EA", 0x10, true, true},
    {"FILE_EXECUTE / FILE_TRAVERSE", 0x20, false, false},
    {"FILE_DELETE_CHILD", 0x40, false, true},
    {"FILE_READ_ATTRIBUTES", 0x80, false, false},
    {"FILE_WRITE_ATTRIBUTES", 0x100, true, true},
    {"DELETE", 0x10000, true, true},
    {"READ_CONTROL", 0x20000, false, false},
    {"WRITE_DAC", 0x40000, true, true},
    {"WRITE_OWNER", 0x80000, true, true},
    {"SYNCHRONIZE", 0x100000, false, false},
    {"MAXIMUM_ALLOWED", 0x02000000, true, true},
    {"GENERIC_ALL", 0x10000000, true, true},
    {"GENERIC_EXECUTE", 0x20000000, false, false},
    {"GENERIC_WRITE", 0x40000000, true, true},
    {"GENERIC_READ", 0x80000000, false, false},
    {"read and execute", kReadExecute, false, false},
};

TEST(UntrustedModifier, CountsTheRightsThatChangeEachKind) {
  for (const auto& right : kRights) {
    const SecurityFacts facts{kSystem, true, {allow(kUsers, right.mask)}};
    const auto expected = [&](bool changes) { return changes ? std::optional(kUsers) : std::nullopt; };
    EXPECT_EQ(untrusted_modifier(facts, ProtectedObject::File), expected(right.changes_file)) << right.name;
    EXPECT_EQ(untrusted_modifier(facts, ProtectedObject::Folder), expected(right.changes_folder)) << right.name;
  }
}

// The account the service runs as may change what it can change anyway; no
// other account gains from that.
TEST(UntrustedModifier, TrustsTheServiceAccountAndNoOneElse) {
  const SecurityFacts owned_by_account{kUser, true, with_system({allow(kUser, kFullControl)})};
  EXPECT_EQ(untrusted_modifier(owned_by_account, ProtectedObject::Folder, kUser), std::nullopt);
  EXPECT_EQ(untrusted_modifier(owned_by_account, ProtectedObject::Folder), kUser);
  EXPECT_EQ(untrusted_modifier(owned_by_account, ProtectedObject::Folder, kSystem), kUser);
  const SecurityFacts shared{kUser, true, with_system({allow(kUser, kFullControl), allow(kEveryone, kModify)})};
  EXPECT_EQ(untrusted_modifier(shared, ProtectedObject::File, kUser), kEveryone);
}

// Whether the asking user may add files and folders: the system's own access
// check, entry by entry.
const std::string kOtherUser = "S-1-5-21-1004336348-1177238915-682003330-1002";
const TokenSids kUserToken{{kUser, kEveryone, kUsers, kAuthenticatedUsers}, {}};
// The same user with Administrators present only for deny entries, as a
// non-elevated administrator's token holds it.
const TokenSids kFilteredAdminToken{{kUser, kEveryone, kUsers, kAuthenticatedUsers}, {kAdministrators}};
constexpr std::uint32_t kAddSubdirectory = 0x4;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kWriteDac = 0x40000;

struct WriteCase {
  const char* name;
  SecurityFacts facts;
  TokenSids token;
  bool writable;
};

const WriteCase kWriteCases[] = {
    {"own profile", {kUser, true, with_system({allow(kUser, kFullControl)})}, kUserToken, true},
    {"another user's profile", {kOtherUser, true, with_system({allow(kOtherUser, kFullControl)})}, kUserToken, false},
    {"program files", kProgramFiles, kUserToken, false},
    {"system folder for an administrator who is not elevated",
     {kTrustedInstaller, true, with_system({allow(kUsers, kReadExecute)})},
     kFilteredAdminToken,
     false},
    {"no access list", {kSystem, false, {}}, kUserToken, true},
    {"an empty access list", {kUser, true, {}}, kUserToken, false},
    {"owner without an entry: may change the list, not add files", {kUser, true, with_system({})}, kUserToken, false},
    {"add file only", {kSystem, true, {allow(kUsers, kAddFile)}}, kUserToken, false},
    {"add file and folder in two entries",
     {kSystem, true, {allow(kUsers, kAddFile), allow(kEveryone, kAddSubdirectory)}},
     kUserToken,
     true},
    {"generic write", {kSystem, true, {allow(kAuthenticatedUsers, kGenericWrite)}}, kUserToken, true},
    {"generic all", {kSystem, true, {allow(kUser, kGenericAll)}}, kUserToken, true},
    {"inherit-only entries grant nothing here",
     {kSystem, true, {allow_children(kUser, kFullControl), allow_children(kCreatorOwner, kGenericAll)}},
     kUserToken,
     false},
    {"creator owner on the folder itself grants nobody", {kUser, true, {allow(kCreatorOwner, kFullControl)}}, kUserToken, false},
    {"owner rights stand for the owner", {kUser, true, {allow(kOwnerRights, kModify)}}, kUserToken, true},
    {"owner rights for another owner", {kOtherUser, true, {allow(kOwnerRights, kModify)}}, kUserToken, false},
    {"deny first wins", {kUser, true, {deny(kEveryone, kAddFile), allow(kUser, kFullControl)}}, kUserToken, false},
    {"deny after the grant is too late", {kUser, true, {allow(kUser, kFullControl), deny(kEveryone, kAddFile)}}, kUserToken, true},
    {"deny of an unrelated right", {kUser, true, {deny(kUser, kWriteDac), allow(kUser, kFullControl)}}, kUserToken, true},
    {"deny-only group meets a deny entry",
     {kSystem, true, {deny(kAdministrators, kAddFile), allow(kUsers, kModify)}},
     kFilteredAdminToken,
     false},
    {"deny-only group never meets an allow entry", {kSystem, true, {allow(kAdministrators, kFullControl)}}, kFilteredAdminToken, false},
    {"audit entries grant nothing", {kSystem, true, {audit(kUser, kFullControl)}}, kUserToken, false},
};

TEST(Grants, DecidesWhetherTheUserMayAddFilesAndFolders) {
  for (const auto& c : kWriteCases) EXPECT_EQ(grants(c.facts, c.token, FOLDER_WRITE_RIGHTS), c.writable) << c.name;
}

}  // namespace
}  // namespace helper
