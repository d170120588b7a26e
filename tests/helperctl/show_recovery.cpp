// show_recovery SERVICE: prints what the service control manager does when
// the service fails, as it reports it: the reset period, each action, and
// whether a stop with an error counts as a failure.
#include <windows.h>

#include <cstdio>
#include <vector>

#include "win32/owners.hpp"

int wmain(int count, wchar_t** values) {
  if (count != 2) {
    std::fputs("usage: show_recovery SERVICE\n", stderr);
    return 2;
  }
  const win32::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  const win32::UniqueServiceHandle service(
      manager ? OpenServiceW(manager.get(), values[1], SERVICE_QUERY_CONFIG) : nullptr);
  if (!service) {
    std::fprintf(stderr, "show_recovery: cannot open the service (error %lu)\n", GetLastError());
    return 2;
  }
  DWORD needed = 0;
  QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::vector<std::uint8_t> buffer(needed);
  if (needed == 0 ||
      !QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), needed, &needed)) {
    std::fprintf(stderr, "show_recovery: cannot read the failure actions (error %lu)\n", GetLastError());
    return 2;
  }
  const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  std::printf("reset %lu", failure->dwResetPeriod);
  for (DWORD i = 0; i < failure->cActions; ++i) {
    const SC_ACTION& action = failure->lpsaActions[i];
    const char* type = action.Type == SC_ACTION_RESTART ? "restart" : action.Type == SC_ACTION_NONE ? "none" : "other";
    std::printf(" %s/%lu", type, action.Delay);
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<BYTE*>(&flag),
                           sizeof flag, &needed))
    std::printf(" on-error %d", flag.fFailureActionsOnNonCrashFailures ? 1 : 0);
  else
    std::printf(" on-error unknown(error %lu)", GetLastError());
  std::printf("\n");
  return 0;
}
