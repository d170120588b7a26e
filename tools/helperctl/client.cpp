#include "client.hpp"

#include <array>

#include "common/environment.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "protocol/crypto.hpp"
#include "protocol/frame.hpp"
#include "protocol/names.hpp"
#include "key_rules.hpp"
#include "machine_setup.hpp"

namespace helperctl {
namespace {

using helper::Failure;
using helper::Result;

bool stream_ended(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
         error == ERROR_HANDLE_EOF;
}

// Fills `buffer`, unless the pipe ends first.
Result<Delivery> read_exact(HANDLE pipe, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer + done, static_cast<DWORD>(size - done), &got, nullptr)) {
      const DWORD error = GetLastError();
      if (stream_ended(error)) return Delivery::PeerClosed;
      return Failure::os_error(error, "reading from the helper failed: ");
    }
    if (got == 0) return Delivery::PeerClosed;
    done += got;
  }
  return Delivery::Delivered;
}

}  // namespace

std::string default_pipe_name() { return helper::resolve_pipe_name(helper::environment_text(helper::PIPE_NAME_VARIABLE)); }

Result<win32::UniqueFile> open_pipe(const std::string& pipe_name, DWORD busy_wait_ms) {
  const std::wstring name = helper::utf8_to_wide(pipe_name);
  const ULONGLONG deadline = GetTickCount64() + busy_wait_ms;
  for (;;) {
    // Impersonation level, not identification: the helper opens the files
    // and folders a request names as the user who sends it, so that it can
    // reach nothing that user could not. Only a server holding the
    // impersonation privilege (a service) can act with it.
    win32::UniqueFile pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION, nullptr));
    if (pipe) return pipe;
    const DWORD error = GetLastError();
    const bool out_of_time = GetTickCount64() >= deadline;
    // Between handing an instance to a client and creating the next, the
    // helper may have no instance at all for a moment: the name is missing
    // then, as when the helper is not running. Only time tells them apart.
    if (error == ERROR_FILE_NOT_FOUND) {
      if (out_of_time) return Failure{"no helper pipe " + pipe_name + ": is the helper service running?"};
      Sleep(20);
      continue;
    }
    if (error != ERROR_PIPE_BUSY || out_of_time)
      return Failure{"cannot open the helper pipe " + pipe_name + ": " + helper::os_error_text(error)};
    WaitNamedPipeW(name.c_str(), 500);
  }
}

Result<Delivery> write_bytes(HANDLE pipe, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(pipe, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr)) {
      const DWORD error = GetLastError();
      if (stream_ended(error)) return Delivery::PeerClosed;
      return Failure::os_error(error, "writing to the helper failed: ");
    }
    done += written;
  }
  return Delivery::Delivered;
}

Result<Reply> read_reply(HANDLE pipe) {
  helper::FrameHeader header{};
  auto got_header = read_exact(pipe, reinterpret_cast<char*>(header.data()), header.size());
  if (!got_header) return std::move(got_header).failure();
  if (*got_header == Delivery::PeerClosed) return Reply{};
  const std::uint32_t length = helper::decode_frame_header(header);
  if (length > helper::MAX_FRAME_LEN)
    return Failure{"the helper announced a frame of " + std::to_string(length) + " bytes"};
  Reply reply{true, std::string(length, '\0')};
  auto got_body = read_exact(pipe, reply.body.data(), length);
  if (!got_body) return std::move(got_body).failure();
  if (*got_body == Delivery::PeerClosed) return Failure{"the helper closed the pipe in the middle of its response"};
  return reply;
}

Result<Reply> exchange(HANDLE pipe, std::string_view body) {
  auto frame = helper::encode_frame(body);
  if (!frame) return Failure{"request too large: " + std::to_string(body.size()) + " bytes"};
  auto written = write_bytes(pipe, *frame);
  if (!written) return std::move(written).failure();
  if (*written == Delivery::PeerClosed) return Reply{};  // refused before the request was read
  return read_reply(pipe);
}

namespace {

Result<std::vector<std::uint8_t>> read_key_file(const std::wstring& path, const std::string& source) {
  const win32::UniqueFile file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return Failure::last_os_error("cannot open " + source + ": ");
  std::string text;
  std::array<char, 4096> chunk{};
  DWORD got = 0;
  while (ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got != 0) {
    text.append(chunk.data(), got);
    if (text.size() > 65536) break;
  }
  helper::secure_zero(chunk.data(), chunk.size());
  if (text.size() > 65536) {
    helper::secure_zero(text.data(), text.size());
    return Failure{source + " is too large"};
  }
  auto key = parse_key_text(text);
  helper::secure_zero(text.data(), text.size());
  if (!key) return Failure{"the key in " + source + " " + key.error()};
  return key;
}

}  // namespace

Result<std::vector<std::uint8_t>> load_key(const std::optional<std::wstring>& key_file) {
  auto from_environment = helper::environment_variable(helper::AUTH_KEY_VARIABLE);
  switch (key_source(from_environment.has_value(), key_file.has_value())) {
    case KeySource::Environment: {
      std::string text = helper::wide_to_utf8_lossy(*from_environment);
      helper::secure_zero(from_environment->data(), from_environment->size() * sizeof(wchar_t));
      auto key = parse_key_text(text);
      helper::secure_zero(text.data(), text.size());
      if (!key) return Failure{"the key in HELPER_AUTH_KEY " + key.error()};
      return key;
    }
    case KeySource::KeyFileOption:
      return read_key_file(*key_file, "the key file");
    case KeySource::MachineKeyFile:
      break;
  }
  auto machine_file = machine_key_file();
  if (!machine_file) return std::move(machine_file).failure();
  if (GetFileAttributesW(machine_file->c_str()) == INVALID_FILE_ATTRIBUTES)
    return Failure{"no key: set HELPER_AUTH_KEY, pass --key-file PATH or install the helper (which writes " +
                   helper::wide_to_utf8_lossy(*machine_file) + ")"};
  return read_key_file(*machine_file, "the machine's key file " + helper::wide_to_utf8_lossy(*machine_file));
}

}  // namespace helperctl
