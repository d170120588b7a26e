#pragma once
// How the helper and its clients name things: the pipe, the service, the
// variables that override them, and the rules by which a helper knows its
// name and whether it is a development installation. The environment and
// executable-path queries that feed the rules are the service's.
#include <optional>
#include <string>
#include <string_view>

namespace helper {

inline constexpr char DEFAULT_PIPE_NAME[] = "\\\\.\\pipe\\CorviaTasvel.Helper";
inline constexpr char DEFAULT_SERVICE_NAME[] = "CorviaTasvelHelperService";

// The variables of the service's environment, also read by its clients.
inline constexpr wchar_t PIPE_NAME_VARIABLE[] = L"HELPER_PIPE_NAME";
inline constexpr wchar_t SERVICE_NAME_VARIABLE[] = L"HELPER_SERVICE_NAME";
inline constexpr wchar_t AUTH_KEY_VARIABLE[] = L"HELPER_AUTH_KEY";

// HELPER_PIPE_NAME verbatim when set and valid Unicode, else the default.
std::string resolve_pipe_name(const std::optional<std::string>& variable);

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
