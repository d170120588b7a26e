#pragma once
// The helper as a Windows service: entry, status reports, controls, exit.
#include <windows.h>

#include <chrono>

namespace helper {

// Handed to the service control dispatcher; runs the whole service.
void WINAPI service_main(DWORD argument_count, LPWSTR* arguments);

DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// Starts a detached thread that waits `delay`, stops the core and ends the
// process with exit code 0. False when the thread could not be started.
bool start_stop_core_and_exit(std::chrono::milliseconds delay);

}  // namespace helper
