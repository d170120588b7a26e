#include "launch_rules.h"

#include <algorithm>

namespace runner {

bool ShouldCheckRunningInstance(const std::vector<std::string>& arguments) {
  return std::none_of(arguments.begin(), arguments.end(),
                      [](const std::string& argument) { return argument == "--exit" || argument == "--restart"; });
}

int ScaleForDpi(int logical, unsigned dpi) {
  const double scale = dpi / 96.0;
  return static_cast<int>(logical * scale);
}

unsigned ShowCommandForRunningWindow(unsigned placement_show_command) {
  switch (placement_show_command) {
    case kShowMinimized:
      return kRestore;
    case kShowMaximized:
      return kShowMaximized;
    default:
      return kShowNormal;
  }
}

}  // namespace runner
