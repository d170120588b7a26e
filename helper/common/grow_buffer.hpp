#pragma once
// Reading a text of unknown length from a system call that fills a caller's
// buffer, the one loop for all of them.
#include <cstddef>
#include <optional>
#include <string>

namespace helper {

// Calls `fill(data, capacity)` with a growing buffer. `fill` returns 0 for a
// failure (its cause stays in the thread's last error), a length below
// `capacity` for the text it wrote, or otherwise the capacity it needs (its
// own capacity when it cannot tell, which doubles the buffer). Nothing for a
// failure or a text beyond `limit` units.
template <class Char, class Fill>
std::optional<std::basic_string<Char>> read_growing(Fill fill, std::size_t initial = 260,
                                                     std::size_t limit = 65536) {
  std::basic_string<Char> text(initial, Char{});
  for (;;) {
    const std::size_t result = fill(text.data(), text.size());
    if (result == 0) return std::nullopt;
    if (result < text.size()) {
      text.resize(result);
      return text;
    }
    const std::size_t wanted = result > text.size() ? result : 2 * text.size();
    if (wanted > limit) return std::nullopt;
    text.resize(wanted);
  }
}

}  // namespace helper
