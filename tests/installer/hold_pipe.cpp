// hold_pipe PIPE STOP_FILE: holds the first instance of the named pipe, so
// that a helper started meanwhile cannot open it, until STOP_FILE exists.
// One instance only: no other creation of the name can succeed, whatever
// its flags. Prints "holding" once the pipe is held.
#include <windows.h>

#include <cstdio>

#include "win32/owners.hpp"

int wmain(int count, wchar_t** values) {
  if (count != 3) {
    std::fputs("usage: hold_pipe PIPE STOP_FILE\n", stderr);
    return 2;
  }
  const win32::UniqueFile pipe(CreateNamedPipeW(values[1], PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                                PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512, 0,
                                                nullptr));
  if (!pipe) {
    std::fprintf(stderr, "cannot hold the pipe: error %lu\n", GetLastError());
    return 1;
  }
  std::puts("holding");
  std::fflush(stdout);
  // Bounded, so that a script that never stops it leaves no process behind.
  for (int pass = 0; pass < 6000 && GetFileAttributesW(values[2]) == INVALID_FILE_ATTRIBUTES; ++pass) Sleep(100);
  return 0;
}
