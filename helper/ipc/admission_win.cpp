// is_authorized_client: the process queries behind the admission rule.
#include <windows.h>

#include <string>

#include "common/text.hpp"
#include "ipc/admission.hpp"
#include "service/identity.hpp"
#include "service/windows/process_facts.hpp"

namespace helper {
namespace {

constexpr DWORD kImagePathCapacity = 1024;

std::optional<std::wstring> client_image_path(HANDLE pipe) {
  ULONG process_id = 0;
  if (!GetNamedPipeClientProcessId(pipe, &process_id)) return std::nullopt;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr || process == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring path(kImagePathCapacity, L'\0');
  DWORD length = kImagePathCapacity;
  const BOOL queried = QueryFullProcessImageNameW(process, 0, path.data(), &length);
  CloseHandle(process);
  if (!queried) return std::nullopt;
  path.resize(length);
  return path;
}

}  // namespace

bool is_authorized_client(asio::windows::stream_handle& pipe) {
  if (is_dev_mode()) return true;
  const auto client = client_image_path(pipe.native_handle());
  if (!client) return false;
  const auto own = own_executable_path();
  if (!own) return false;
  return admits_client_image(wide_to_utf8_lossy(*client), wide_to_utf8_lossy(*own));
}

}  // namespace helper
