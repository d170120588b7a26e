#pragma once
// What the core process is created with: its command line and its
// environment block, as Windows and the C runtime read them back.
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

}  // namespace helper
