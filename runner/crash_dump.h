// Minidumps of unhandled exceptions, in the portable folder's "crash_dumps"
// or under LOCALAPPDATA.
#pragma once

#include <windows.h>

#include <string>

// Prepares, while the process is still sound, everything a crash needs: the
// dump folder, a thread with a stack of its own that writes the dump, and
// stack kept back on the calling thread for its overflow. Then installs
// CrashFilter. Call once, first thing on the main thread.
void InstallCrashHandler();

// The process-wide unhandled-exception filter; always lets the process end.
// The first crashing thread has the dump written; any other waits for it.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* exception);

// The "portable" directory beside the executable, empty when there is none.
std::wstring PortableFolder();
// Empty when there is nowhere to put dumps.
std::wstring CrashDumpFolder();
