#include "core/ownership.hpp"

#include <map>
#include <string>
#include <utility>

namespace helper {

std::string_view core_refusal(CoreAction action) {
  switch (action) {
    case CoreAction::stop:
      return "The core belongs to another user: it may not be stopped";
    case CoreAction::replace:
      return "The core belongs to another user: it may not be replaced";
    case CoreAction::reprioritise:
      return "The core belongs to another user: its priority may not be changed";
    case CoreAction::read_output:
      return "The core belongs to another user: its output may not be read";
    case CoreAction::stop_service:
      return "The core belongs to another user: the helper may not be stopped while it runs";
  }
  return "The core belongs to another user";
}

Result<void> may_act_on_core(const ClientPrincipal& owner, bool owner_session_alive, const ClientPrincipal& requester,
                             CoreAction action) {
  const bool same_user = !owner.user_sid.empty() && owner.user_sid == requester.user_sid;
  if (same_user || requester.administrator || !owner_session_alive) return success();
  return Failure{std::string(core_refusal(action))};
}

std::vector<std::string> readable_log(const ServiceLog& log, const ClientPrincipal& reader,
                                      const std::function<bool(const ClientPrincipal& owner)>& session_alive) {
  // Entries of one core share their owner: ask the system once per owner.
  std::map<std::pair<std::string, unsigned long>, bool> alive;
  return log.snapshot([&](const ClientPrincipal& owner) {
    if (may_act_on_core(owner, true, reader, CoreAction::read_output)) return true;
    const auto key = std::make_pair(owner.user_sid, owner.session_id);
    auto known = alive.find(key);
    if (known == alive.end()) known = alive.emplace(key, session_alive(owner)).first;
    return may_act_on_core(owner, known->second, reader, CoreAction::read_output).ok();
  });
}

}  // namespace helper
