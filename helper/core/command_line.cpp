#include "core/command_line.hpp"

#include <algorithm>
#include <cstdint>

#include "common/text.hpp"

namespace helper {
namespace {

// Windows orders environment names by their upper-case forms, which puts '_'
// after the letters.
wchar_t upper_ascii(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

std::wstring_view entry_name(std::wstring_view entry) {
  const std::size_t equals = entry.find(L'=', 1);
  return equals == std::wstring_view::npos ? entry : entry.substr(0, equals);
}

bool name_less(std::wstring_view a, std::wstring_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
    return static_cast<std::uint32_t>(upper_ascii(x)) < static_cast<std::uint32_t>(upper_ascii(y));
  });
}

}  // namespace

std::wstring quote_argument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring quoted = L"\"";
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
    if (entry.empty() || equal_ascii_case_insensitive(entry_name(entry_view), name)) continue;
    // A later duplicate of a name already kept is dropped, as a variable map would.
    const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const std::wstring& other) {
      return equal_ascii_case_insensitive(entry_name(other), entry_name(entry_view));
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
  block.push_back(L'\0');
  return block;
}

}  // namespace helper
