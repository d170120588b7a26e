#include "core/line_splitter.hpp"

#include "common/text.hpp"

namespace helper {
namespace {

// `line` less a trailing lead byte whose continuation bytes were cut off, so
// that the cut does not turn a valid line into invalid UTF-8.
void drop_incomplete_last_character(std::string& line) {
  // A character takes at most 4 bytes, so its lead is among the last 4.
  for (std::size_t back = 1; back <= 4 && back <= line.size(); ++back) {
    const auto byte = static_cast<unsigned char>(line[line.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t announced =
        (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 1;
    if (back < announced) line.resize(line.size() - back);
    return;
  }
}

}  // namespace

LineSplitter::LineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t feed_at = bytes.find('\n');
    take(bytes.substr(0, feed_at), lines);
    if (feed_at == std::string_view::npos) return lines;
    end_line(lines);
    bytes.remove_prefix(feed_at + 1);
  }
}

void LineSplitter::take(std::string_view more, std::vector<std::string>& lines) {
  if (dropping_rest_of_line_) return;
  const std::size_t room = max_line_bytes_ - pending_.size();
  if (more.size() <= room) {
    pending_.append(more);
    return;
  }
  pending_.append(more.substr(0, room));
  drop_incomplete_last_character(pending_);
  lines.push_back(utf8_lossy(pending_));
  pending_.clear();
  dropping_rest_of_line_ = true;
}

void LineSplitter::end_line(std::vector<std::string>& lines) {
  if (dropping_rest_of_line_) {
    dropping_rest_of_line_ = false;  // the cut line went out when it passed the bound
    return;
  }
  if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
  lines.push_back(utf8_lossy(pending_));
  pending_.clear();
}

std::optional<std::string> LineSplitter::finish() {
  dropping_rest_of_line_ = false;  // a cut line went out when it passed the bound
  if (pending_.empty()) return std::nullopt;
  std::string last = utf8_lossy(pending_);
  pending_.clear();
  return last;
}

}  // namespace helper
