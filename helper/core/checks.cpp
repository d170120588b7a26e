#include "core/checks.hpp"

#include "common/hex.hpp"

#include <vector>

namespace helper {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the name that starts at `from` and runs to the next separator.
std::size_t name_length(std::string_view path, std::size_t from) {
  std::size_t end = from;
  while (end < path.size() && !is_separator(path[end])) ++end;
  return end - from;
}

// "X:\" or "X:/": a path from the root of a drive.
bool starts_with_drive_absolute(std::string_view path) {
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2]);
}

bool is_absolute(std::string_view path) {
  if (starts_with_drive_absolute(path)) return true;
  if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return false;
  // Device ("\\.\") and verbatim ("\\?\") prefixes.
  if (path.size() >= 4 && (path[2] == '.' || path[2] == '?') && is_separator(path[3])) return true;
  // UNC: \\server\share
  const std::size_t server = name_length(path, 2);
  if (server == 0) return false;
  const std::size_t after_server = 2 + server;
  if (after_server >= path.size()) return false;
  return name_length(path, after_server + 1) > 0;
}

// Only the exact "\\?\" prefix makes Windows skip path normalisation; there
// the slash is an ordinary character. Every other form, "//?/" included, is
// normalised with both separators, so ".." must be found at either.
bool is_verbatim(std::string_view path) { return path.substr(0, 4) == "\\\\?\\"; }

bool has_parent_component(std::string_view path) {
  const bool verbatim = is_verbatim(path);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    const bool at_end = i == path.size();
    if (at_end || path[i] == '\\' || (!verbatim && path[i] == '/')) {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}


char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// "X:\", the root of a drive, as it follows a verbatim prefix.
bool starts_with_drive_root(std::string_view text) {
  return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && text[2] == '\\';
}

// "Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" then the end or a backslash:
// the name the volume manager gives a local volume, mounted or not.
// 'x' stands for one hexadecimal digit; letters match in either case.
constexpr std::string_view kPattern = "Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";

bool is_volume_name(std::string_view text) {
  if (text.size() < kPattern.size()) return false;
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    const bool matches = kPattern[i] == 'x' ? hex_value(static_cast<unsigned char>(text[i])) >= 0 : upper_ascii(text[i]) == upper_ascii(kPattern[i]);
    if (!matches) return false;
  }
  return text.size() == kPattern.size() || text[kPattern.size()] == '\\';
}

// Anything that starts with two separators reaches the network redirector or
// the object manager, except a verbatim path to a local drive or volume. A
// LocalSystem process that merely opens \\host\share authenticates to that
// host as the machine, and a remote server can hand the digest check and the
// process loader different bytes.
bool is_network_or_device(std::string_view path) {
  if (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])) return false;
  if (!is_verbatim(path)) return true;
  const std::string_view rest = path.substr(4);
  return !starts_with_drive_root(rest) && !is_volume_name(rest);
}

// U+0000..U+001F, U+007F..U+009F and the shell and quoting characters. The
// text is valid UTF-8, so U+0080..U+009F is exactly 0xC2 then 0x80..0x9F.
bool has_forbidden_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    switch (byte) {
      case '"': case '$': case '&': case '*': case ';': case '<': case '>': case '?': case '|': case '`':
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Result<void> check_path(std::string_view path) {
  // A NUL would end the text early on the command line, or split the
  // "SAFE_PATHS=" entry of the environment block into extra variables.
  if (path.find('\0') != std::string_view::npos) return Failure{"path must not contain a NUL character"};
  if (!is_absolute(path)) return Failure{"path must be absolute"};
  if (has_parent_component(path)) return Failure{"path must not contain '..'"};
  if (is_network_or_device(path)) return Failure{"path must not be a network or device path"};
  return success();
}

std::optional<char> drive_letter_of(std::string_view path) {
  if (is_verbatim(path)) {
    const std::string_view rest = path.substr(4);
    if (starts_with_drive_root(rest)) return upper_ascii(rest[0]);
    return std::nullopt;
  }
  if (starts_with_drive_absolute(path)) return upper_ascii(path[0]);
  return std::nullopt;
}

bool is_port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

Result<void> check_core_arg(std::string_view arg) {
  if (is_port_number(arg)) return success();
  if (!arg.empty() && arg.front() == '-') return Failure{"core arg must not be a flag"};
  if (has_forbidden_character(arg)) return Failure{"core arg contains forbidden characters"};
  if (auto checked = check_path(arg); !checked) return checked;
  if (arg.size() < 5 || arg.substr(arg.size() - 5) != ".sock") return Failure{"core arg path must be a socket path"};
  return success();
}

Result<void> check_home_dir(const std::optional<std::string>& home_dir, const DirectoryProbe& probe) {
  if (!home_dir) return Failure{"home_dir is required"};
  if (auto checked = check_path(*home_dir); !checked) return checked;
  return probe(*home_dir);
}

namespace {

std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && is_separator(path.back())) path.remove_suffix(1);
  return path;
}

// Windows compares names without regard to case; ASCII case is enough for
// the folders named here.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper_ascii(a[i]) != upper_ascii(b[i])) return false;
  return true;
}

// `path` is `base` or lies below it.
bool is_within(std::string_view path, std::string_view base) {
  base = without_trailing_separators(base);
  if (base.empty()) return false;
  path = without_trailing_separators(path);
  if (path.size() < base.size() || !same_text(path.substr(0, base.size()), base)) return false;
  return path.size() == base.size() || is_separator(path[base.size()]);
}

bool is_root(std::string_view path) {
  path = without_trailing_separators(path);
  if (path.size() == 2 && is_ascii_letter(path[0]) && path[1] == ':') return true;
  // "\\?\Volume{...}", a volume without a drive letter, at its root.
  return is_verbatim(path) && is_volume_name(path.substr(4)) &&
         path.size() == 4 + kPattern.size();
}

}  // namespace

Result<void> check_folder_place(std::string_view folder, std::string_view subject, const ProtectedPlaces& places) {
  const std::string what(subject);
  if (is_root(folder)) return Failure{what + " must not be the root of a drive"};
  if (is_within(folder, places.system_root)) return Failure{what + " must not be in the Windows folder"};
  for (const auto& program_files : places.program_files)
    if (is_within(folder, program_files)) return Failure{what + " must not be in Program Files"};
  if (is_within(folder, places.profiles_root) && !is_within(folder, places.own_profile))
    return Failure{what + " must not be in another user's profile"};
  return success();
}

std::optional<SplitPath> split_socket_path(std::string_view path) {
  const std::size_t separator = path.find_last_of(is_verbatim(path) ? "\\" : "\\/");
  if (separator == std::string_view::npos) return std::nullopt;
  // The root keeps its separator: "C:\core.sock" lies in "C:\".
  const bool at_root = separator == 2 && path[1] == ':';
  return SplitPath{std::string(path.substr(0, at_root ? separator + 1 : separator)),
                   std::string(path.substr(separator + 1))};
}

std::string digest_mismatch_message(std::string_view actual, std::string_view expected) {
  std::string message = "The SHA256 hash of the program requesting execution is: ";
  message.append(actual);
  message.append(". The helper program only allows execution of applications with the SHA256 hash: ");
  message.append(expected);
  message.push_back('.');
  return message;
}


}  // namespace helper
