#include "client.hpp"

#include <array>

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "rpc/auth.hpp"
#include "rpc/crypto.hpp"

namespace helperctl {
namespace {

constexpr std::uint32_t kMaxFrame = 1048576;

std::optional<std::wstring> variable(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return value;
}

bool stream_ended(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
         error == ERROR_HANDLE_EOF;
}

// Fills `buffer`; 0 = done, 1 = the pipe ended first, else a failure.
helper::Result<bool> read_exact(HANDLE pipe, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer + done, static_cast<DWORD>(size - done), &got, nullptr)) {
      const DWORD error = GetLastError();
      if (stream_ended(error)) return false;
      return helper::Failure{"reading from the helper failed: " + helper::os_error_text(error)};
    }
    if (got == 0) return false;
    done += got;
  }
  return true;
}

}  // namespace

std::string default_pipe_name() {
  if (const auto name = variable(L"HELPER_PIPE_NAME")) return helper::wide_to_utf8_lossy(*name);
  return "\\\\.\\pipe\\CorviaTasvel.Helper";
}

helper::Result<Handle> open_pipe(const std::string& pipe_name, DWORD busy_wait_ms) {
  const std::wstring name = helper::utf8_to_wide(pipe_name);
  const ULONGLONG deadline = GetTickCount64() + busy_wait_ms;
  for (;;) {
    Handle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) return pipe;
    const DWORD error = GetLastError();
    const bool out_of_time = GetTickCount64() >= deadline;
    // Between handing an instance to a client and creating the next, the
    // helper may have no instance at all for a moment: the name is missing
    // then, as when the helper is not running. Only time tells them apart.
    if (error == ERROR_FILE_NOT_FOUND) {
      if (out_of_time) return helper::Failure{"no helper pipe " + pipe_name + ": is the helper service running?"};
      Sleep(20);
      continue;
    }
    if (error != ERROR_PIPE_BUSY || out_of_time)
      return helper::Failure{"cannot open the helper pipe " + pipe_name + ": " + helper::os_error_text(error)};
    WaitNamedPipeW(name.c_str(), 500);
  }
}

helper::Result<bool> write_bytes(HANDLE pipe, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(pipe, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr)) {
      const DWORD error = GetLastError();
      if (stream_ended(error)) return false;
      return helper::Failure{"writing to the helper failed: " + helper::os_error_text(error)};
    }
    done += written;
  }
  return true;
}

helper::Result<Reply> read_reply(HANDLE pipe) {
  std::array<unsigned char, 4> header{};
  auto got_header = read_exact(pipe, reinterpret_cast<char*>(header.data()), header.size());
  if (!got_header) return helper::Failure{got_header.error()};
  if (!got_header.value()) return Reply{};
  const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  if (length > kMaxFrame) return helper::Failure{"the helper announced a frame of " + std::to_string(length) + " bytes"};
  Reply reply{true, std::string(length, '\0')};
  auto got_body = read_exact(pipe, reply.body.data(), length);
  if (!got_body) return helper::Failure{got_body.error()};
  if (!got_body.value()) return helper::Failure{"the helper closed the pipe in the middle of its response"};
  return reply;
}

helper::Result<Reply> exchange(HANDLE pipe, std::string_view body) {
  if (body.size() > kMaxFrame) return helper::Failure{"request too large: " + std::to_string(body.size()) + " bytes"};
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 24)};
  frame += body;
  auto written = write_bytes(pipe, frame);
  if (!written) return helper::Failure{written.error()};
  if (!written.value()) return Reply{};  // refused before the request was read
  return read_reply(pipe);
}

helper::Result<std::vector<std::uint8_t>> load_key(const std::optional<std::wstring>& key_file) {
  std::string text;
  std::string source;
  if (auto from_environment = variable(L"HELPER_AUTH_KEY")) {
    text = helper::wide_to_utf8_lossy(*from_environment);
    helper::secure_zero(from_environment->data(), from_environment->size() * sizeof(wchar_t));
    source = "HELPER_AUTH_KEY";
  } else if (key_file) {
    Handle file(CreateFileW(key_file->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
      return helper::Failure{"cannot open the key file: " + helper::os_error_text(GetLastError())};
    std::array<char, 4096> chunk{};
    DWORD got = 0;
    while (ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got != 0) {
      text.append(chunk.data(), got);
      if (text.size() > 65536) return helper::Failure{"the key file is too large"};
    }
    helper::secure_zero(chunk.data(), chunk.size());
    source = "the key file";
  } else {
    return helper::Failure{"no key: set HELPER_AUTH_KEY or pass --key-file PATH"};
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  auto key = helper::decode_hex(text);
  helper::secure_zero(text.data(), text.size());
  if (!key) return helper::Failure{"the key in " + source + " is not hexadecimal (" + key.error() + ")"};
  if (key.value().size() < helper::MIN_AUTH_KEY_BYTES)
    return helper::Failure{"the key in " + source + " is too short: at least " +
                           std::to_string(helper::MIN_AUTH_KEY_BYTES) + " bytes are required"};
  return key;
}

helper::HelperRequest signed_request(std::string id, std::string method, std::string body,
                                     const std::vector<std::uint8_t>& key) {
  helper::HelperRequest request;
  request.version = helper::PROTOCOL_VERSION;
  request.id = std::move(id);
  request.method = std::move(method);
  request.body = std::move(body);
  request.auth.timestamp = helper::unix_seconds_now();
  request.auth.signature = helper::sign_request(request, key);
  return request;
}

}  // namespace helperctl
