#include "core/core_stderr.hpp"

#include <array>
#include <string>
#include <string_view>

#include "core/line_splitter.hpp"

namespace helper {
namespace {

constexpr DWORD kStderrBuffer = 8192;

}  // namespace

void pump_core_stderr(win32::UniqueHandle read_end, std::shared_ptr<ServiceLog> log, LogOwner owner) {
  std::array<char, kStderrBuffer> buffer;
  LineSplitter splitter;
  // Windows reads are never interrupted the way POSIX reads are, so there is
  // nothing to retry: a failure (a broken pipe once the core is gone) or a
  // zero-byte read ends the stream.
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(read_end.get(), buffer.data(), kStderrBuffer, &read, nullptr) || read == 0) break;
    for (std::string& line : splitter.feed(std::string_view(buffer.data(), read)))
      log->append(std::move(line), owner);
  }
  if (auto last = splitter.finish()) log->append(std::move(*last), owner);
}

}  // namespace helper
