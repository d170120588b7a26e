#pragma once
// The environment-driven parts of the service run.
#include <string>

namespace helper {

// Loads HELPER_AUTH_KEY into the key slot, logs the outcome and removes the
// variable from this process's environment once read.
void init_auth_key();

// HELPER_PIPE_NAME or the default pipe name.
std::string pipe_name();

}  // namespace helper
