// Where crash dumps go and what they are called; the operating-system lookups
// that feed these live in crash_dump.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace runner {

// Path buffers hold 260 characters; a length that does not fit counts as none.
inline constexpr std::size_t kPathBufferLength = 260;
constexpr bool FitsPathBuffer(std::size_t reported_length) {
  return reported_length != 0 && reported_length < kPathBufferLength;
}

// The "portable" directory that would sit beside the executable; empty when
// the path has no backslash.
std::wstring PortableCandidate(std::wstring_view executable_path);

// LOCALAPPDATA joined with the program's dump folder by exactly one backslash;
// empty for an empty value.
std::wstring CrashFolderUnderLocalAppData(std::wstring_view local_app_data);

// System time (100-ns units since 1601) as whole milliseconds since 1970.
std::uint64_t UnixMillisecondsFromFileTime(std::uint64_t file_time);

std::wstring CrashDumpPath(std::wstring_view folder, std::uint64_t unix_milliseconds);

// Room for any dump path whose folder fits a path buffer, with its NUL.
inline constexpr std::size_t kCrashDumpPathCapacity = kPathBufferLength + 48;

// CrashDumpPath written into `buffer` with a terminating NUL and no
// allocation, for the moment of a crash, when the heap may be unusable.
// False, with `buffer` holding an empty string, when the path and its NUL do
// not fit `capacity` characters.
bool WriteCrashDumpPath(std::wstring_view folder, std::uint64_t unix_milliseconds, wchar_t* buffer,
                        std::size_t capacity);

}  // namespace runner
