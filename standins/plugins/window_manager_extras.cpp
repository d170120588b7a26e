// Test switch CORVIA_STANDIN_CLAIM_MESSAGES: a comma-separated list of message
// numbers (decimal or 0x hexadecimal) that this plug-in claims in the
// top-level window procedure, answering kClaimResult.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "plugin.h"
#include "standin_hooks.h"

namespace {

constexpr LRESULT kClaimResult = 0x5A5A;

std::vector<UINT> ClaimedMessages() {
  std::vector<UINT> messages;
  char buffer[256];
  DWORD length = GetEnvironmentVariableA("CORVIA_STANDIN_CLAIM_MESSAGES", buffer, sizeof buffer);
  if (length == 0 || length >= sizeof buffer) return messages;
  const char* cursor = buffer;
  while (*cursor != '\0') {
    char* end = nullptr;
    unsigned long value = std::strtoul(cursor, &end, 0);
    if (end == cursor) break;
    messages.push_back(static_cast<UINT>(value));
    cursor = *end == ',' ? end + 1 : end;
  }
  return messages;
}

}  // namespace

void RegisterPluginExtras(flutter::PluginRegistrarWindows& registrar) {
  static const std::vector<UINT> claimed = ClaimedMessages();
  if (claimed.empty()) return;
  registrar.RegisterTopLevelWindowProcDelegate(
      [](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        for (UINT candidate : claimed) {
          if (candidate != message) continue;
          const std::string line = "plugin_claimed message=" + std::to_string(message);
          CorviaStandinTrace(line.c_str());
          return kClaimResult;
        }
        return std::nullopt;
      });
}
