#pragma once
// The text rules of core supervision, kept apart from the system calls so they
// build and are tested natively: the core's command line and environment, the
// digest message, the exit status, the stderr line splitting, and the
// process names and HRESULT form of the priority operation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

// `"path" arg`, the argument quoted when it holds a blank or a tab (or is
// empty), with backslashes doubled where they precede a quote.
std::wstring build_command_line(std::wstring_view path, std::wstring_view arg);

// One argument as the Microsoft C runtime reads it back.
std::wstring quote_argument(std::wstring_view arg);

// Splits a "NAME=value\0...\0\0" block into its entries. A name may start
// with '=' (the per-drive current directories), so the separating '=' is the
// first one after the first character.
std::vector<std::wstring> split_environment_block(const wchar_t* block);

// The sorted Unicode block for the core: `entries` with `name` set to `value`
// (an existing entry of that name, compared without regard to ASCII case,
// gets the new value), ordered by name without regard to ASCII case, each
// entry NUL-terminated and the block ended by one more NUL.
std::wstring build_environment_block(const std::vector<std::wstring>& entries, std::wstring_view name,
                                     std::wstring_view value);

std::string digest_mismatch_message(std::string_view actual, std::string_view expected);

// "exit code: N", or "exit code: 0x..." in lower-case hexadecimal when the
// top bit is set.
std::string exit_status_text(std::uint32_t exit_code);

// Cuts a byte stream into lines at line feeds; a line loses its line feed
// and then a carriage return before it. A line longer than max_line_bytes is
// delivered as soon as it passes the bound, cut to its first max_line_bytes
// bytes less any incomplete UTF-8 character at the end, with no carriage
// return removed; the rest of it, up to and including its line feed, is
// dropped. So the splitter keeps at most max_line_bytes of a line, however
// much arrives without a line feed.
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

inline constexpr std::string_view ALLOWED_PROCESS_NAMES[] = {"CorviaTasvelCore.exe", "CorviaTasvelDevCore.exe"};

// Same length in bytes and equal once ASCII A-Z are folded to lower case.
bool process_names_match(std::string_view a, std::string_view b);
bool is_allowed_process_name(std::string_view name);

// A Win32 error code as an HRESULT: itself when zero or negative as a signed
// 32-bit number, else 0x8007xxxx with its low 16 bits.
std::uint32_t hresult_from_win32(std::uint32_t code);

// "<message, trailing white space removed> (0xXXXXXXXX)", or only
// "0xXXXXXXXX" when the system has no message.
std::string hresult_text(std::string_view system_message, std::uint32_t hresult);

}  // namespace helper
