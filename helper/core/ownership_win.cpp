// The system's side of the ownership rule: is the owner still logged on?
#include <windows.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "core/ownership.hpp"
#include "win32/owners.hpp"

namespace helper {
namespace {

std::optional<std::string> token_user_sid(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  win32::UniqueLocal<wchar_t> text;
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, text.put()))
    return std::nullopt;
  return wide_to_utf8_lossy(text.get());
}

}  // namespace

bool owner_session_alive(const ClientPrincipal& owner) {
  // Session 0 holds services and batch logons, never an interactive user's
  // desktop; it has no logged-on user to compare, so it never counts as
  // ended.
  if (owner.session_id == 0) return true;
  // The token of whoever is logged on in that session now. The service runs
  // as SYSTEM, which may ask; anyone else is denied, and then cannot tell.
  win32::UniqueHandle token;
  if (!WTSQueryUserToken(owner.session_id, token.put())) {
    const DWORD error = GetLastError();
    // No such session, or nobody logged on in it: the owner's is over.
    return !(error == ERROR_NO_TOKEN || error == ERROR_FILE_NOT_FOUND || error == ERROR_CTX_WINSTATION_NOT_FOUND);
  }
  const auto user = token_user_sid(token.get());
  if (!user) return true;
  return *user == owner.user_sid;
}

}  // namespace helper
