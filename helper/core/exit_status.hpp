#pragma once
// How the log words the end of a core process.
#include <cstdint>
#include <string>

namespace helper {

// "exit code: N", or "exit code: 0x..." in lower-case hexadecimal when the
// top bit is set.
std::string exit_status_text(std::uint32_t exit_code);

}  // namespace helper
