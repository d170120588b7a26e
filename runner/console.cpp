#include "console.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <io.h>
#include <iostream>

#include "flutter_windows.h"
#include "win32/owners.hpp"

void OpenDebugConsole() {
  if (!AllocConsole()) return;
  FILE* unused = nullptr;
  freopen_s(&unused, "CONOUT$", "w", stdout);
  if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0) {
    // Standard error then shares standard output's descriptor, if that one
    // opened: a failed stream has none (-1 or -2), and the C runtime treats a
    // bad descriptor as an invalid parameter, whose default handler ends the
    // process.
    const int output = _fileno(stdout);
    if (output >= 0) _dup2(output, 2);
  }
  std::ios::sync_with_stdio();
  FlutterDesktopResyncOutputStreams();
}

std::vector<std::string> CommandLineArgumentsUtf8() {
  int count = 0;
  const win32::UniqueLocal<LPWSTR> arguments(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> result;
  if (!arguments) return result;
  for (int i = 1; i < count; ++i) result.push_back(ToUtf8(arguments.get()[i]));
  return result;
}

std::string ToUtf8(const wchar_t* text) {
  if (text == nullptr) return {};
  const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  const int target_length = size - 1;
  if (target_length <= 0) return {};
  std::string result(static_cast<size_t>(target_length), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(wcslen(text)), result.data(),
                          target_length, nullptr, nullptr) == 0)
    return {};
  return result;
}
