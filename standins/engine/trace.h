// The stand-ins' trace: one line per call that a test needs to see, appended
// to the file named by CORVIA_STANDIN_TRACE.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace standin {

bool TraceEnabled();
void TraceLine(std::string_view line);

std::string Hex(const void* bytes, size_t size);
inline std::string Hex(std::string_view text) { return Hex(text.data(), text.size()); }
std::string Utf8(const wchar_t* text);
std::string HexNumber(uint64_t value);

// Value of an environment variable, empty when unset.
std::string Environment(const char* name);

}  // namespace standin
