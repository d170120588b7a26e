#pragma once
// The core this build of the helper starts, fixed when it is built.
#include <cstdint>
#include <string_view>

namespace helper {

// SHA-256 of the only core executable this build starts: 64 lower-case hex
// digits.
std::string_view pinned_core_digest();
// Its size in bytes; 0 where the build named only a digest and no size.
std::uint64_t pinned_core_size();

}  // namespace helper
