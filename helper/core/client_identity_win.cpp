// The identity of a pipe client: its token, user and session, read while
// impersonating it and kept for the operations that act for it.
#include "core/client_identity.hpp"

#include <windows.h>
#include <sddl.h>

#include "common/process_end.hpp"
#include "common/text.hpp"

namespace helper {
namespace {

// Reverts the calling thread to the helper's own identity when it leaves
// scope. A thread that cannot revert would go on acting as the client for
// whatever it serves next: the process ends instead.
class RevertOnExit {
 public:
  RevertOnExit() = default;
  RevertOnExit(const RevertOnExit&) = delete;
  RevertOnExit& operator=(const RevertOnExit&) = delete;
  ~RevertOnExit() {
    if (!RevertToSelf()) end_this_process(1);
  }
};

// Every connection is identified afresh, and under Wine each query of a
// token is a round trip to the server: the user is read in one call into a
// buffer that holds any SID, and the group's SID is built once.
Result<std::string> user_sid_text(HANDLE token) {
  union {
    TOKEN_USER user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } buffer;
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, &buffer, sizeof buffer, &size))
    return Failure::last_os_error("reading the client's user: ");
  win32::UniqueLocal<wchar_t> text;
  if (!ConvertSidToStringSidW(buffer.user.User.Sid, text.put()))
    return Failure::last_os_error("reading the client's user: ");
  return wide_to_utf8_lossy(text.get());
}

// The Administrators group's SID, built at the first call.
struct AdministratorsSid {
  union {
    SID sid;
    BYTE bytes[SECURITY_MAX_SID_SIZE];
  } buffer;
  DWORD error = ERROR_SUCCESS;  // why it could not be built

  AdministratorsSid() {
    DWORD size = sizeof buffer;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, &buffer, &size)) error = GetLastError();
  }
};

Result<bool> is_administrator(HANDLE impersonation_token) {
  static const AdministratorsSid administrators;
  if (administrators.error != ERROR_SUCCESS)
    return Failure::os_error(administrators.error, "checking the client's groups: ");
  BOOL member = FALSE;
  if (!CheckTokenMembership(impersonation_token, const_cast<SID*>(&administrators.buffer.sid), &member))
    return Failure::last_os_error("checking the client's groups: ");
  return member != FALSE;
}

// Fills an identity from an impersonation token that it takes over.
Result<ClientRef> identity_from_token(win32::UniqueHandle token, unsigned long session_id) {
  auto identity = std::make_shared<ClientIdentity>();
  auto sid = user_sid_text(token.get());
  if (!sid) return std::move(sid).failure();
  auto administrator = is_administrator(token.get());
  if (!administrator) return std::move(administrator).failure();
  identity->principal.user_sid = std::move(sid).value();
  identity->principal.session_id = session_id;
  identity->principal.administrator = *administrator;
  identity->token = std::move(token);
  return ClientRef(std::move(identity));
}

constexpr DWORD kTokenRights = TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE;

}  // namespace

Result<ClientRef> identify_pipe_client(HANDLE pipe) {
  ULONG session_id = 0;
  if (!GetNamedPipeClientSessionId(pipe, &session_id))
    return Failure::last_os_error("reading the client's session: ");
  win32::UniqueHandle token;
  {
    if (!ImpersonateNamedPipeClient(pipe)) return Failure::last_os_error("impersonating the client: ");
    const RevertOnExit revert;
    // Opened as the helper itself (TRUE): the client's token need not grant
    // the client's own rights on itself to the helper.
    if (!OpenThreadToken(GetCurrentThread(), kTokenRights, TRUE, token.put()))
      return Failure::last_os_error("reading the client's token: ");
  }
  return identity_from_token(std::move(token), session_id);
}

Result<ClientRef> identify_this_process() {
  win32::UniqueHandle process_token;
  if (!OpenProcessToken(GetCurrentProcess(), kTokenRights, process_token.put()))
    return Failure::last_os_error("reading this process's token: ");
  win32::UniqueHandle token;
  if (!DuplicateTokenEx(process_token.get(), kTokenRights, nullptr, SecurityImpersonation, TokenImpersonation,
                        token.put()))
    return Failure::last_os_error("copying this process's token: ");
  DWORD session_id = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session_id))
    return Failure::last_os_error("reading this process's session: ");
  return identity_from_token(std::move(token), session_id);
}

}  // namespace helper
