#pragma once
// The core's standard error, cut into log lines.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

// Cuts a byte stream into lines at line feeds; a line loses its line feed
// and then a carriage return before it. A line longer than max_line_bytes is
// delivered as soon as it passes the bound, cut to its first max_line_bytes
// bytes less any incomplete UTF-8 character at the end, with no carriage
// return removed; the rest of it, up to and including its line feed, is
// dropped. So the splitter keeps at most max_line_bytes of a line, however
// much arrives without a line feed.
//
// Lines come out as valid UTF-8: every invalid sequence in a line becomes
// U+FFFD (which may make a line longer than the bound by the replacements),
// so that one bad line costs only its own bytes, never the lines after it.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes = 65536);

  // The lines that `bytes` finishes or cuts, in order.
  std::vector<std::string> feed(std::string_view bytes);
  // The last line when the stream ended without a line feed (nothing more
  // for a cut line, which was already delivered).
  std::optional<std::string> finish();

 private:
  // Adds bytes of the current line, which hold no line feed.
  void take(std::string_view more, std::vector<std::string>& lines);
  void end_line(std::vector<std::string>& lines);

  std::size_t max_line_bytes_;
  std::string pending_;
  bool dropping_rest_of_line_ = false;
};

}  // namespace helper
