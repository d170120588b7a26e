#pragma once
// The text forms of operating-system errors that clients and the log read.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace helper {

// "<system message, trailing white space removed> (os error N)" for a system
// error; the category's own message for anything else.
std::string os_error_text(const std::error_code& error);

// A Win32 error code as an HRESULT: itself when zero or negative as a signed
// 32-bit number, else 0x8007xxxx with its low 16 bits.
std::uint32_t hresult_from_win32(std::uint32_t code);

// "<message, trailing white space removed> (0xXXXXXXXX)", or only
// "0xXXXXXXXX" when the system has no message.
std::string hresult_text(std::string_view system_message, std::uint32_t hresult);

// `text` without trailing blanks, tabs, carriage returns and line feeds: the
// system ends its messages with a line break.
std::string_view trim_trailing_space(std::string_view text);

#ifdef _WIN32
// The system's message for a Win32 error or HRESULT, as UTF-8 with the
// trailing line break removed; empty when the system has none.
std::string system_message(std::uint32_t code);
// os_error_text for a Win32 error code (as from GetLastError).
std::string os_error_text(unsigned long win32_code);
// hresult_text for a Win32 error code.
std::string hresult_error_text(unsigned long win32_code);
#endif

}  // namespace helper
