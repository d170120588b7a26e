// Admission::admit: the process queries behind the admission rule.
#include <windows.h>

#include <optional>
#include <string>

#include "common/grow_buffer.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "ipc/admission.hpp"
#include "win32/owners.hpp"

namespace helper {
namespace {

constexpr char kNotTheRunner[] = "not CorviaTasvel.exe in the helper's folder";
constexpr char kOwnPathUnknown[] = "the helper's own path is unknown";

// The client's image path, UTF-8, or why it cannot be read.
Result<std::string> client_image_path(unsigned long process_id) {
  const win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process) return Failure::last_os_error("cannot open the process");
  const auto path = read_growing<wchar_t>([&](wchar_t* data, std::size_t capacity) -> std::size_t {
    auto length = static_cast<DWORD>(capacity);
    if (QueryFullProcessImageNameW(process.get(), 0, data, &length)) return length;
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? capacity : 0;
  }, 1024);
  if (!path) return Failure::last_os_error("cannot read its image path");
  return wide_to_utf8_lossy(*path);
}

}  // namespace

Admission::Admission(bool dev_mode, std::string own_executable_path)
    : dev_mode_(dev_mode), own_executable_path_(std::move(own_executable_path)) {}

Result<ClientRef> Admission::admit(HANDLE pipe) const {
  ULONG process_id = 0;
  std::optional<unsigned long> pid;
  std::string pid_failure;
  if (GetNamedPipeClientProcessId(pipe, &process_id)) {
    pid = process_id;
  } else {
    pid_failure = "cannot read the client's process id: " + os_error_text(GetLastError());
  }
  std::string image;
  if (!dev_mode_) {
    if (!pid) return Failure{refusal_detail(pid, {}, pid_failure)};
    auto path = client_image_path(*pid);
    if (!path) return Failure{refusal_detail(pid, {}, path.error())};
    image = std::move(path).value();
    if (own_executable_path_.empty()) return Failure{refusal_detail(pid, image, kOwnPathUnknown)};
    if (!admits_client_image(image, own_executable_path_)) return Failure{refusal_detail(pid, image, kNotTheRunner)};
  }
  auto identity = identify_pipe_client(pipe);
  if (!identity) return Failure{refusal_detail(pid, image, identity.error())};
  return std::move(identity).value();
}

}  // namespace helper
