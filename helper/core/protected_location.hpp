#pragma once
// Whether a file the helper trusts, and the folder it loads libraries from,
// can be changed by anyone but the system's own principals.
#include <windows.h>

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace helper {

// Succeeds when the file (opened with READ_CONTROL) and its folder can be
// changed only by SYSTEM, Administrators and TrustedInstaller; otherwise the
// refusal names `subject` ("core"), who else can and where.
[[nodiscard]] Result<void> check_protected_location(HANDLE file, const std::wstring& resolved_path,
                                                    std::string_view subject);

// The same test for the file at `path`, as the system resolves it; a file
// that cannot be opened or read is refused too.
[[nodiscard]] Result<void> check_protected_file(const std::wstring& path, std::string_view subject);

// The same test for the helper's own executable and folder, on which the
// admission of clients by their folder rests.
[[nodiscard]] Result<void> check_own_location();

}  // namespace helper
