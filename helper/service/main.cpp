// The helper runs only under the service control manager; started any other
// way it says so on standard error and exits with 1.
#include <windows.h>

#include <cstdio>
#include <string>

#include <asio/detail/winsock_init.hpp>

#include "common/os_error.hpp"
#include "common/process_end.hpp"
#include "common/text.hpp"
#include "service/identity.hpp"
#include "service/service.hpp"

// The helper uses no sockets, yet every translation unit that includes the
// I/O context starts Winsock from a static initialiser, which loads ws2_32
// and its dependencies at start. Asio's own way to leave Winsock to the
// program: this object, made before any of those initialisers, counts as the
// first start, so theirs do nothing (and ws2_32, delay-loaded, stays unloaded).
#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4073)
#pragma init_seg(lib)
asio::detail::winsock_init<>::manual winsock_left_to_the_program;
#pragma warning(pop)
#else
__attribute__((init_priority(101))) asio::detail::winsock_init<>::manual winsock_left_to_the_program;
#endif

int main() {
  // DLLs the helper loads after start (delay-loaded system libraries) come
  // from the system folder only, never from the helper's own folder, the
  // current folder or PATH.
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    const std::string line = "Error: SetDefaultDllDirectories failed: " + helper::os_error_text(GetLastError()) + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  const std::string name = helper::current_identity().service_name;
  if (name.find('\0') != std::string::npos) {
    std::fputs("Error: service name contains a nul byte\n", stderr);
    return 1;
  }
  std::wstring wide_name = helper::utf8_to_wide(name);
  const SERVICE_TABLE_ENTRYW table[] = {{wide_name.data(), helper::service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD code = GetLastError();
    const std::string line =
        "Error: StartServiceCtrlDispatcherW failed: " + helper::os_error_text(code) + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
  }
  // The dispatcher returns once the service reported stopped, while the
  // service's threads may still run: end without the detach code that
  // could wait on them (see process_end.hpp).
  helper::end_this_process(0);
}
