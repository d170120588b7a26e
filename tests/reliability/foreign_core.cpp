// A program that is not the pinned core: if the helper ever starts it, it
// leaves "foreign.txt" in the folder named by SAFE_PATHS and waits, so a
// test can see that the wrong executable ran.
#include <windows.h>

#include <string>

#include "win32/owners.hpp"

int wmain() {
  wchar_t home[32768];
  const DWORD length = GetEnvironmentVariableW(L"SAFE_PATHS", home, 32768);
  if (length > 0 && length < 32768) {
    const std::wstring marker = std::wstring(home, length) + L"\\foreign.txt";
    const win32::UniqueFile marked(CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  }
  Sleep(5 * 60 * 1000);
  return 0;
}
