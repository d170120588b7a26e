#include "common/process_end.hpp"

#include <windows.h>

namespace helper {

void end_this_process(unsigned exit_code) {
  TerminateProcess(GetCurrentProcess(), exit_code);
  // Does not return for this process; the compiler cannot know that.
  ExitProcess(exit_code);
}

}  // namespace helper
