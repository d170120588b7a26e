/*
 * Turns the values of a core start into the command line and environment that Windows process
 * creation takes, and turns a core's output bytes and numeric status codes back into readable
 * text. An environment block is split into entries, then filtered, sorted and joined again, with
 * names compared by ASCII folding alone. LineSplitter carries state from call to call: feed passes
 * bytes to take and closes each line through end_line, and finish hands over what is left once the
 * stream has ended. The free functions keep no state.
 */
#include "ops/core_text.hpp"

#include <algorithm>
#include <cstdio>

namespace helper {
namespace {

wchar_t fold_ascii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Windows orders environment names by their upper-case forms, which puts '_'
// after the letters.
wchar_t upper_ascii(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The search starts at index 1, so "=C:=C:\dir" yields the name "=C:" rather than an empty one. An
// entry without a separator is all name.
std::wstring_view entry_name(std::wstring_view entry) {
  const std::size_t equals = entry.find(L'=', 1);
  return equals == std::wstring_view::npos ? entry : entry.substr(0, equals);
}

bool names_equal(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return fold_ascii(x) == fold_ascii(y); });
}

bool name_less(std::wstring_view a, std::wstring_view b) {
  // Where one name is a prefix of the other, the shorter sorts first. The cast keeps the
  // comparison unsigned on platforms whose wchar_t is signed.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
    return static_cast<std::uint32_t>(upper_ascii(x)) < static_cast<std::uint32_t>(upper_ascii(y));
  });
}

// `line` less a trailing lead byte whose continuation bytes were cut off, so
// that the cut does not turn a valid line into invalid UTF-8.
void drop_incomplete_last_character(std::string& line) {
  // A character takes at most 4 bytes, so its lead is among the last 4.
  for (std::size_t back = 1; back <= 4 && back <= line.size(); ++back) {
    const auto byte = static_cast<unsigned char>(line[line.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    // A line ending in E2 82 reaches E2 at back = 2; it announces 3 bytes, so both are removed.
    // With E2 82 AC the lead is found at back = 3 and the line stays whole. ASCII and invalid
    // leads count as 1 and are never removed.
    const std::size_t announced =
        (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 1;
    if (back < announced) line.resize(line.size() - back);
    return;
  }
}

}  // namespace

std::wstring quote_argument(std::wstring_view arg) {
  // An empty argument must go on to be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring quoted = L"\"";
  // Backslashes are held back until the next character shows whether they need doubling: one
  // before a quote comes out as three and the quote, one before a letter stays single.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // Trailing backslashes are doubled so the closing quote stays a quote.
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::wstring build_command_line(std::wstring_view path, std::wstring_view arg) {
  std::wstring line = L"\"";
  line.append(path);
  line.append(L"\" ");
  line.append(quote_argument(arg));
  return line;
}

std::vector<std::wstring> split_environment_block(const wchar_t* block) {
  std::vector<std::wstring> entries;
  if (block == nullptr) return entries;
  while (*block != L'\0') {
    // Copies up to the NUL, so the entries outlive the block, which the caller may free
    // afterwards.
    std::wstring entry(block);
    block += entry.size() + 1;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::wstring build_environment_block(const std::vector<std::wstring>& entries, std::wstring_view name,
                                     std::wstring_view value) {
  std::vector<std::wstring> kept;
  kept.reserve(entries.size() + 1);
  for (const auto& entry : entries) {
    const std::wstring_view entry_view(entry);
    // An empty entry would write a lone NUL and end the block early. Existing entries called
    // `name` go too, since the new value is appended below.
    if (entry.empty() || names_equal(entry_name(entry_view), name)) continue;
    // A later duplicate of a name already kept is dropped, as a variable map would.
    const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const std::wstring& other) {
      return names_equal(entry_name(other), entry_name(entry_view));
    });
    if (!duplicate) kept.push_back(entry);
  }
  std::wstring added(name);
  added.push_back(L'=');
  added.append(value);
  kept.push_back(std::move(added));
  std::stable_sort(kept.begin(), kept.end(),
                   [](const std::wstring& a, const std::wstring& b) { return name_less(entry_name(a), entry_name(b)); });

  std::wstring block;
  for (const auto& entry : kept) {
    block.append(entry);
    block.push_back(L'\0');
  }
  // At least the added entry is present, so the block ends in two NULs.
  block.push_back(L'\0');
  return block;
}

std::string digest_mismatch_message(std::string_view actual, std::string_view expected) {
  std::string message = "The SHA256 hash of the program requesting execution is: ";
  message.append(actual);
  message.append(". The helper program only allows execution of applications with the SHA256 hash: ");
  message.append(expected);
  message.push_back('.');
  return message;
}

std::string exit_status_text(std::uint32_t exit_code) {
  // 1 gives "exit code: 1", while 0xC0000005 gives "exit code: 0xc0000005".
  if ((exit_code & 0x80000000u) == 0) return "exit code: " + std::to_string(exit_code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(exit_code));
  return std::string("exit code: ") + hex;
}

LineSplitter::LineSplitter(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t feed_at = bytes.find('\n');
    // With no line feed left, this takes all remaining bytes, and they wait in pending_ for the
    // next call.
    take(bytes.substr(0, feed_at), lines);
    if (feed_at == std::string_view::npos) return lines;
    end_line(lines);
    bytes.remove_prefix(feed_at + 1);
  }
}

void LineSplitter::take(std::string_view more, std::vector<std::string>& lines) {
  if (dropping_rest_of_line_) return;
  // Cannot wrap below zero, because pending_ never grows past max_line_bytes_. A line of exactly
  // that length still fits and is not cut.
  const std::size_t room = max_line_bytes_ - pending_.size();
  if (more.size() <= room) {
    pending_.append(more);
    return;
  }
  pending_.append(more.substr(0, room));
  drop_incomplete_last_character(pending_);
  lines.push_back(std::move(pending_));
  // A moved-from string has unspecified content, so it is emptied before reuse.
  pending_.clear();
  dropping_rest_of_line_ = true;
}

void LineSplitter::end_line(std::vector<std::string>& lines) {
  if (dropping_rest_of_line_) {
    dropping_rest_of_line_ = false;  // the cut line went out when it passed the bound
    return;
  }
  // Checked at the line's end rather than per chunk, so a "\r\n" split between two feeds still
  // loses its carriage return.
  if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
  lines.push_back(std::move(pending_));
  pending_.clear();
}

std::optional<std::string> LineSplitter::finish() {
  dropping_rest_of_line_ = false;  // a cut line went out when it passed the bound
  // A stream that ended in a line feed leaves nothing pending and yields no extra empty line.
  if (pending_.empty()) return std::nullopt;
  std::string last = std::move(pending_);
  pending_.clear();
  return last;
}

bool process_names_match(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold_ascii(x) == fold_ascii(y); });
}

bool is_allowed_process_name(std::string_view name) {
  return std::any_of(std::begin(ALLOWED_PROCESS_NAMES), std::end(ALLOWED_PROCESS_NAMES),
                     [&](std::string_view allowed) { return process_names_match(name, allowed); });
}

std::uint32_t hresult_from_win32(std::uint32_t code) {
  // Zero stays zero and a value such as 0x80004005 is already an HRESULT; 5 passes on and becomes
  // 0x80070005.
  if (static_cast<std::int32_t>(code) <= 0) return code;
  return 0x80070000u | (code & 0xFFFFu);
}

// "Access is denied.\r\n" with 0x80070005 becomes "Access is denied. (0x80070005)". A message of
// nothing but white space counts as none.
std::string hresult_text(std::string_view system_message, std::uint32_t hresult) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hresult));
  while (!system_message.empty() &&
         (system_message.back() == ' ' || system_message.back() == '\t' || system_message.back() == '\r' ||
          system_message.back() == '\n'))
    system_message.remove_suffix(1);
  if (system_message.empty()) return hex;
  return std::string(system_message) + " (" + hex + ")";
}

}  // namespace helper
