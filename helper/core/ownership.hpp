#pragma once
// Who may act on the recorded core: the user who started it, an
// administrator, or anyone once the owner's session has ended. Pure logic,
// so that the rule is tested as a table without a second user.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/client_identity.hpp"
#include "core/service_log.hpp"

namespace helper {

// What a request would do to, or learn of, a core another user may own.
enum class CoreAction {
  stop,            // core.stop
  replace,         // core.start while a core is recorded
  reprioritise,    // process.set_priority
  read_output,     // helper.logs: the core's output and its end
  stop_service,    // helper.stop_service while a core is recorded
};

// The refusal for `action`. It names neither the owner nor the core.
std::string_view core_refusal(CoreAction action);

// Whether `requester` may do `action` to a core started by `owner`. The
// same user (by SID) always may; an administrator always may; anyone may
// once the owner's session has ended, so that a core nobody can reach any
// more does not hold the helper. An empty SID is nobody's: it matches none.
// The failure is core_refusal(action).
[[nodiscard]] Result<void> may_act_on_core(const ClientPrincipal& owner, bool owner_session_alive,
                                           const ClientPrincipal& requester, CoreAction action);

// The log as `reader` may read it: entries about another user's core are
// left out unless the rule allows reading that core's output.
// `session_alive` tells whether an owner's session goes on; it is asked at
// most once per owner.
std::vector<std::string> readable_log(const ServiceLog& log, const ClientPrincipal& reader,
                                      const std::function<bool(const ClientPrincipal& owner)>& session_alive);

#ifdef _WIN32
// Whether the owner's session still goes on: its terminal session exists
// and the user logged on in it is still the owner. Session numbers are
// reused: one that another user now holds means the owner's has ended. When
// the system cannot tell, the session counts as alive: the owner keeps the
// core rather than anyone taking it. Session 0 (services, batch logons) is
// never taken for ended.
bool owner_session_alive(const ClientPrincipal& owner);
#endif

}  // namespace helper
