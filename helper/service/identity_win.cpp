#include "service/identity.hpp"

#include "common/environment.hpp"
#include "common/text.hpp"
#include "protocol/names.hpp"

namespace helper {

Identity current_identity() {
  IdentityFacts facts;
  facts.service_name_variable = environment_text(SERVICE_NAME_VARIABLE);
  facts.pipe_name_variable = environment_text(PIPE_NAME_VARIABLE);
  if (const auto path = own_executable_path()) {
    if (const auto stem = file_stem(*path)) facts.executable_stem = wide_to_utf8_lossy(*stem);
  }
  return {resolve_service_name(facts), resolve_dev_mode(facts)};
}

}  // namespace helper
