#pragma once
// The error log: one line per failed service run, appended to a file in
// %ProgramData%\CorviaTasvel\logs, a folder only SYSTEM and Administrators
// can change. It outlives the process, unlike the ServiceLog.
#include <cstdint>
#include <string>
#include <string_view>

namespace helper {

// "corviatasvel_dev_helper_error.log" when the resolved service name contains
// "Dev", else "corviatasvel_helper_error.log".
std::string_view error_log_file_name(std::string_view service_name);

// "[<seconds>] service error: <description>\n"
std::string error_log_line(std::uint64_t unix_seconds, std::string_view description);

// A FILETIME value (100 ns units since 1601) as whole seconds since 1970,
// 0 before 1970.
std::uint64_t filetime_to_unix_seconds(std::uint64_t filetime);

// Appends error_log_line for now to the file in the log folder. Best effort:
// every failure is silent, and so is a refusal to write through a link, a
// file with a second name, or a folder others can change.
void write_error_log(std::string_view description);

}  // namespace helper
