#pragma once
// Who sent a request, as the pipe tells it. Taken once at admission and
// carried with the request to every operation, so that the helper acts for
// that user and never as itself.
#include <memory>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "common/result.hpp"
#include "win32/owners.hpp"
#endif

namespace helper {

// The parts of an identity that the rules about who may do what look at;
// plain data, so that those rules are tested natively.
struct ClientPrincipal {
  // The user's SID in string form ("S-1-5-21-...").
  std::string user_sid;
  // The terminal session the client runs in (GetNamedPipeClientSessionId).
  unsigned long session_id = 0;
  // The token holds the Administrators group enabled (an elevated client).
  bool administrator = false;
};

struct ClientIdentity {
  ClientPrincipal principal;
#ifdef _WIN32
  // An impersonation token of the client, at the level the client allowed
  // when it opened the pipe: identification suffices to judge access with
  // it; acting as the client needs SECURITY_IMPERSONATION from the client,
  // and fails closed without it (ERROR_BAD_IMPERSONATION_LEVEL). An
  // anonymous client has no token and is not identified.
  win32::UniqueHandle token;
#endif
};

using ClientRef = std::shared_ptr<const ClientIdentity>;

#ifdef _WIN32
// The identity of the client connected to `pipe`: impersonates it just long
// enough to keep its token. Fails when the client cannot be identified.
[[nodiscard]] Result<ClientRef> identify_pipe_client(HANDLE pipe);
// The identity of this process's own user, with an impersonation copy of its
// token: for tests and for the helper's own tools.
[[nodiscard]] Result<ClientRef> identify_this_process();
#endif

}  // namespace helper
