// Baseline of rows 1 and 4: a service that only reports running and then
// waits for its stop control. Its start, threads, wake-ups and working set
// are what any service process of this toolchain costs under the same
// service control manager.
#include <windows.h>

#include <cstdio>

#include "win32/owners.hpp"

namespace {

constexpr wchar_t kServiceName[] = L"CorviaTasvelBenchMinimal";

// The one thing service_main and the control handler share: the event that
// the stop control sets. Closed when the process ends.
const win32::UniqueHandle& stop_event() {
  static const win32::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return event;
}

void report(SERVICE_STATUS_HANDLE status_handle, DWORD state, DWORD controls) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = controls;
  SetServiceStatus(status_handle, &status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    SetEvent(stop_event().get());
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  // The status handle needs no closing: the manager owns it.
  const SERVICE_STATUS_HANDLE status_handle = RegisterServiceCtrlHandlerExW(kServiceName, control_handler, nullptr);
  if (status_handle == nullptr) return;
  report(status_handle, SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  WaitForSingleObject(stop_event().get(), INFINITE);
  report(status_handle, SERVICE_STOPPED, 0);
}

}  // namespace

int main() {
  if (!stop_event()) return 1;
  wchar_t name[] = L"CorviaTasvelBenchMinimal";
  const SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::fprintf(stderr, "minimal_service runs only as a service (error %lu)\n", GetLastError());
    return 1;
  }
  return 0;
}
