// Minidumps of unhandled exceptions, in the portable folder's "crash_dumps"
// or under LOCALAPPDATA.
#pragma once

#include <windows.h>

#include <string>

// The process-wide unhandled-exception filter; always lets the process end.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* exception);

// The "portable" directory beside the executable, empty when there is none.
std::wstring PortableFolder();
// Empty when there is nowhere to put dumps.
std::wstring CrashDumpFolder();
