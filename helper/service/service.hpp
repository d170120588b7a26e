#pragma once
// The helper as a Windows service: what it owns and how it runs.
#include <windows.h>

namespace helper {

// Handed to the service control dispatcher; builds everything the service
// owns and runs it.
void WINAPI service_main(DWORD argument_count, LPWSTR* arguments);

}  // namespace helper
