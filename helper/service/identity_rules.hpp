#pragma once
// The rules behind service_name() and is_dev_mode(), apart from the
// environment and executable-path queries so they are tested on any system.
#include <optional>
#include <string>
#include <string_view>

namespace helper {

// What the identity rules look at. A variable that is unset or not valid
// Unicode is nothing; the stem is nothing when the executable path or its
// file name is unavailable.
struct IdentityFacts {
  std::optional<std::string> service_name_variable;  // HELPER_SERVICE_NAME
  std::optional<std::string> pipe_name_variable;     // HELPER_PIPE_NAME
  std::optional<std::string> executable_stem;        // UTF-8, lone surrogates as U+FFFD
};

// Case-sensitive test for "Dev", the mark of a development installation.
bool names_dev_installation(std::string_view text);

// The variable verbatim (even empty); else a stem containing "Dev"; else
// DEFAULT_SERVICE_NAME.
std::string resolve_service_name(const IdentityFacts& facts);

// "Dev" in the service-name variable, the pipe-name variable or the stem.
bool resolve_dev_mode(const IdentityFacts& facts);

// The last path component without its last extension. A name whose only dot
// leads it (".profile") keeps that dot; ".." and an empty name have no stem.
// Both separators count, and a drive prefix ("C:name") is not part of it.
std::optional<std::wstring> file_stem(std::wstring_view path);

}  // namespace helper
