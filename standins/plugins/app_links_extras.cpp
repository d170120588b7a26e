// The app-links stand-in: SendAppLink hands this launch's arguments to a
// running window with WM_COPYDATA, and the plug-in in that window's process
// records what it receives.
#include <windows.h>
#include <shellapi.h>

#include <optional>
#include <string>

#include "plugin.h"
#include "standin_hooks.h"

namespace {

std::string ToUtf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xF]);
  }
  return out;
}

// Arguments after the program, each followed by a NUL.
std::string LaunchArguments() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::string payload;
  if (arguments == nullptr) return payload;
  for (int i = 1; i < count; ++i) {
    payload += ToUtf8(arguments[i]);
    payload.push_back('\0');
  }
  LocalFree(arguments);
  return payload;
}

std::optional<LRESULT> ReceiveAppLink(HWND, UINT message, WPARAM, LPARAM lparam) {
  if (message != WM_COPYDATA) return std::nullopt;
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  if (data == nullptr || data->dwData != CORVIA_STANDIN_APP_LINK_COPYDATA) return std::nullopt;
  std::string payload(static_cast<const char*>(data->lpData), data->cbData);
  std::string line = "app_link_received";
  size_t start = 0;
  while (start < payload.size()) {
    size_t end = payload.find('\0', start);
    if (end == std::string::npos) end = payload.size();
    line += " " + Hex(payload.substr(start, end - start));
    start = end + 1;
  }
  CorviaStandinTrace(line.c_str());
  return TRUE;
}

}  // namespace

void RegisterPluginExtras(flutter::PluginRegistrarWindows& registrar) {
  registrar.RegisterTopLevelWindowProcDelegate(&ReceiveAppLink);
}

// Declared as the plug-in's own C API header declares it: no result.
extern "C" FLUTTER_PLUGIN_EXPORT void SendAppLink(HWND hwnd) {
  CorviaStandinTrace("send_app_link");
  std::string payload = LaunchArguments();
  COPYDATASTRUCT data{};
  data.dwData = CORVIA_STANDIN_APP_LINK_COPYDATA;
  data.cbData = static_cast<DWORD>(payload.size());
  data.lpData = payload.data();
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000, &answer);
}
