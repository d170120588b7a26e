/*
 * Appends text lines to a file whose path comes from the environment, and formats bytes, wide
 * strings and numbers for those lines. The path is worked out once and shared by TraceEnabled and
 * TraceLine; an empty path means that tracing is off.
 */
#include "trace.h"

#include <vector>

namespace standin {
namespace {

const std::wstring& TracePath() {
  // Initialised on first use and then kept, so later changes to the variable go unnoticed.
  static const std::wstring path = [] {
    wchar_t buffer[1024];
    DWORD length = GetEnvironmentVariableW(L"CORVIA_STANDIN_TRACE", buffer, 1024);
    // A result of 1024 or more is the size needed, not a length copied, so an overlong path counts
    // as unset.
    if (length == 0 || length >= 1024) return std::wstring();
    std::wstring path(buffer, length);
    if (path[0] == L'/') {  // a Unix path from a test script; Wine maps / to Z:
      for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
      // For example, /tmp/a.log becomes Z:\tmp\a.log.
      path = L"Z:" + path;
    }
    return path;
  }();
  return path;
}

}  // namespace

bool TraceEnabled() { return !TracePath().empty(); }

void TraceLine(std::string_view line) {
  if (!TraceEnabled()) return;
  // Append access puts each write at the end of the file, and write sharing lets several writers
  // have it open at once.
  HANDLE file = CreateFileW(TracePath().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string text(line);
  text.push_back('\n');
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

std::string Hex(const void* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto* data = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xF]);
  }
  return out;
}

std::string Utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  // The length -1 makes the count include the terminator, hence the size - 1 below.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::string HexNumber(uint64_t value) {
  char buffer[24];
  snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

std::string Environment(const char* name) {
  char buffer[512];
  DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  return (length == 0 || length >= sizeof buffer) ? std::string() : std::string(buffer, length);
}

}  // namespace standin
