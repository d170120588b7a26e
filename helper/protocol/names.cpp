/*
 * Applies the naming rules to values its caller has already gathered. For the service name, a
 * variable that is present wins over the executable's stem, and a marked stem wins over the
 * built-in default.
 */
#include "protocol/names.hpp"

namespace helper {

std::string resolve_pipe_name(const std::optional<std::string>& variable) {
  return variable ? *variable : std::string(DEFAULT_PIPE_NAME);
}

bool names_dev_installation(std::string_view text) { return text.find("Dev") != std::string_view::npos; }

std::string resolve_service_name(const IdentityFacts& facts) {
  if (facts.service_name_variable) return *facts.service_name_variable;
  // A stem of "HelperDev" becomes the service name itself, while plain "Helper" falls through to
  // the default.
  if (facts.executable_stem && names_dev_installation(*facts.executable_stem)) return *facts.executable_stem;
  return DEFAULT_SERVICE_NAME;
}

bool resolve_dev_mode(const IdentityFacts& facts) {
  const auto marks = [](const std::optional<std::string>& text) { return text && names_dev_installation(*text); };
  return marks(facts.service_name_variable) || marks(facts.pipe_name_variable) || marks(facts.executable_stem);
}

std::optional<std::wstring> file_stem(std::wstring_view path) {
  const auto separator = path.find_last_of(L"\\/");
  std::wstring_view name = separator == std::wstring_view::npos ? path : path.substr(separator + 1);
  // "C:helper.exe" names helper.exe relative to drive C.
  if (separator == std::wstring_view::npos && name.size() >= 2 && name[1] == L':') name.remove_prefix(2);
  if (name.empty() || name == L"." || name == L"..") return std::nullopt;
  const auto dot = name.find_last_of(L'.');
  // A dot at index 0 starts the name and marks no extension: ".profile" stays whole, while
  // "a.tar.gz" gives "a.tar".
  if (dot == std::wstring_view::npos || dot == 0) return std::wstring(name);
  return std::wstring(name.substr(0, dot));
}

}  // namespace helper
