// Admission::admits: the process queries behind the admission rule.
#include <windows.h>

#include <optional>
#include <string>

#include "common/grow_buffer.hpp"
#include "common/text.hpp"
#include "ipc/admission.hpp"
#include "win32/owners.hpp"

namespace helper {
namespace {

std::optional<std::wstring> client_image_path(HANDLE pipe) {
  ULONG process_id = 0;
  if (!GetNamedPipeClientProcessId(pipe, &process_id)) return std::nullopt;
  const win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) return std::nullopt;
  return read_growing<wchar_t>([&](wchar_t* data, std::size_t capacity) -> std::size_t {
    auto length = static_cast<DWORD>(capacity);
    if (QueryFullProcessImageNameW(process.get(), 0, data, &length)) return length;
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? capacity : 0;
  }, 1024);
}

}  // namespace

Admission::Admission(bool dev_mode, std::string own_executable_path)
    : dev_mode_(dev_mode), own_executable_path_(std::move(own_executable_path)) {}

ClientRef Admission::admit(HANDLE pipe) const {
  if (!dev_mode_) {
    if (own_executable_path_.empty()) return nullptr;
    const auto client = client_image_path(pipe);
    if (!client || !admits_client_image(wide_to_utf8_lossy(*client), own_executable_path_)) return nullptr;
  }
  auto identity = identify_pipe_client(pipe);
  if (!identity) return nullptr;
  return std::move(identity).value();
}

}  // namespace helper
