#pragma once
// Who this helper is: its service name and whether it is a development
// installation, from its environment and its executable's name.
#include <string>

namespace helper {

struct Identity {
  std::string service_name;
  bool dev_mode = false;
};

Identity current_identity();

}  // namespace helper
