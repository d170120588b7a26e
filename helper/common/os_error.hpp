#pragma once
#include <string>
#include <system_error>

namespace helper {

// "<system message, trailing white space removed> (os error N)" for a system
// error; the category's own message for anything else.
std::string os_error_text(const std::error_code& error);

#ifdef _WIN32
// The same for a Win32 error code (as from GetLastError).
std::string os_error_text(unsigned long win32_code);
#endif

}  // namespace helper
