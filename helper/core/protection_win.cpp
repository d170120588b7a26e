#include "core/protection.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "win32/owners.hpp"

namespace helper {
namespace {

Failure security_failure(std::string_view what, std::string_view detail) {
  return Failure("reading the security of " + std::string(what), 0, std::string(detail));
}

Failure security_failure(std::string_view what, DWORD os_code) {
  return Failure("reading the security of " + std::string(what), os_code);
}

Result<std::string> sid_text(PSID sid, std::string_view what) {
  win32::UniqueLocal<wchar_t> text;
  if (!ConvertSidToStringSidW(sid, text.put())) return security_failure(what, GetLastError());
  return wide_to_utf8_lossy(text.get());
}

// Where an entry keeps its SID. Every type an access check acts on has its
// mask right after the header; object entries then have flags and up to two
// GUIDs, present as the flags say, before the SID.
enum class SidPlace { AfterMask, AfterObjectTypes, None };

struct EntryType {
  AccessEntry::Kind kind;
  SidPlace place;
};

EntryType entry_type(BYTE type) {
  switch (type) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:  // conditional: counted as if its condition held
      return {AccessEntry::Kind::Allow, SidPlace::AfterMask};
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
      return {AccessEntry::Kind::Allow, SidPlace::AfterObjectTypes};
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      return {AccessEntry::Kind::Deny, SidPlace::AfterMask};
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      return {AccessEntry::Kind::Deny, SidPlace::AfterObjectTypes};
    default:
      return {AccessEntry::Kind::Other, SidPlace::None};
  }
}

// The SID `offset` bytes into the entry, or null when it does not fit there.
PSID sid_at(BYTE* entry, std::size_t offset) {
  const std::size_t size = reinterpret_cast<const ACE_HEADER*>(entry)->AceSize;
  // Revision, sub-authority count and the six-byte authority come first.
  constexpr std::size_t kSidHead = 8;
  if (offset + kSidHead > size) return nullptr;
  BYTE* sid = entry + offset;
  if (offset + GetSidLengthRequired(sid[1]) > size || !IsValidSid(sid)) return nullptr;
  return sid;
}

PSID entry_sid(BYTE* entry, SidPlace place) {
  if (place == SidPlace::AfterMask) return sid_at(entry, offsetof(ACCESS_ALLOWED_ACE, SidStart));
  constexpr std::size_t kFlagsEnd = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
  if (reinterpret_cast<const ACE_HEADER*>(entry)->AceSize < kFlagsEnd) return nullptr;
  const DWORD flags = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(entry)->Flags;
  std::size_t offset = kFlagsEnd;
  if ((flags & ACE_OBJECT_TYPE_PRESENT) != 0) offset += sizeof(GUID);
  if ((flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) offset += sizeof(GUID);
  return sid_at(entry, offset);
}

Result<AccessEntry> read_entry(BYTE* entry, std::string_view what) {
  const auto& header = *reinterpret_cast<const ACE_HEADER*>(entry);
  const EntryType type = entry_type(header.AceType);
  AccessEntry read;
  read.kind = type.kind;
  read.inherit_only = (header.AceFlags & INHERIT_ONLY_ACE) != 0;
  // A compound entry grants to a server acting for a client. Files have no
  // use for one, so it is refused rather than given a layout of its own.
  if (header.AceType == ACCESS_ALLOWED_COMPOUND_ACE_TYPE)
    return security_failure(what, "it holds a compound access entry");
  if (type.place == SidPlace::None) return read;

  // An entry we cannot make out might grant anything: a reason to refuse.
  const PSID sid = entry_sid(entry, type.place);
  if (sid == nullptr) return security_failure(what, "an access entry is malformed");
  read.mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(entry)->Mask;
  auto text = sid_text(sid, what);
  if (!text) return std::move(text).failure();
  read.sid = std::move(text).value();
  return read;
}

Result<std::vector<AccessEntry>> read_entries(PACL list, std::string_view what) {
  ACL_SIZE_INFORMATION size{};
  if (!GetAclInformation(list, &size, sizeof size, AclSizeInformation))
    return security_failure(what, GetLastError());
  std::vector<AccessEntry> entries;
  entries.reserve(size.AceCount);
  for (DWORD index = 0; index < size.AceCount; ++index) {
    void* entry = nullptr;
    if (!GetAce(list, index, &entry)) return security_failure(what, GetLastError());
    auto read = read_entry(static_cast<BYTE*>(entry), what);
    if (!read) return std::move(read).failure();
    entries.push_back(std::move(read).value());
  }
  return entries;
}

Result<SecurityFacts> read_facts(HANDLE object, std::string_view what) {
  PSID owner = nullptr;
  PACL list = nullptr;
  // `owner` and `list` point into the descriptor.
  win32::UniqueLocal<> descriptor;
  // Returns its error rather than setting the last error.
  const DWORD error = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &list, nullptr, descriptor.put());
  if (error != ERROR_SUCCESS) return security_failure(what, error);

  SecurityFacts facts;
  if (owner != nullptr) {
    auto text = sid_text(owner, what);
    if (!text) return std::move(text).failure();
    facts.owner_sid = std::move(text).value();
  }
  // A NULL access list and a missing one both let everyone do everything.
  facts.has_access_list = list != nullptr;
  if (list != nullptr) {
    auto entries = read_entries(list, what);
    if (!entries) return std::move(entries).failure();
    facts.entries = std::move(entries).value();
  }
  return facts;
}

}  // namespace

namespace {

// The user of this process's token, as a SID string.
Result<std::string> own_account_sid() {
  constexpr std::string_view kReading = "reading this process's account: ";
  win32::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return Failure::last_os_error(kReading);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return Failure::last_os_error(kReading);
  win32::UniqueLocal<wchar_t> text;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, text.put()))
    return Failure::last_os_error(kReading);
  return wide_to_utf8_lossy(text.get());
}

}  // namespace

Result<SecurityFacts> read_security_facts(HANDLE object) { return read_facts(object, "the object"); }

Result<std::optional<std::string>> untrusted_modifier_of(HANDLE object, ProtectedObject kind) {
  auto facts = read_facts(object, kind == ProtectedObject::Folder ? "the folder" : "the file");
  if (!facts) return std::move(facts).failure();
  // The token's user never changes while the process runs.
  static const Result<std::string> account = own_account_sid();
  if (!account) return account.failure();
  return untrusted_modifier(*facts, kind, *account);
}

}  // namespace helper
