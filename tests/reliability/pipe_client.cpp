#include "pipe_client.hpp"

#include <algorithm>

namespace reliability {
namespace {

bool means_closed(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
         error == ERROR_HANDLE_EOF;
}

DWORD remaining_ms(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

}  // namespace

const char* io_name(Io io) {
  switch (io) {
    case Io::Done: return "done";
    case Io::Closed: return "closed";
    case Io::TimedOut: return "timed out";
    case Io::Failed: return "failed";
  }
  return "?";
}

std::optional<PipeConnection> PipeConnection::open(const std::wstring& pipe_name, DWORD timeout_ms,
                                                   DWORD* last_error) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    UniqueFile pipe(CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION, nullptr));
    if (pipe) {
      UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event) return std::nullopt;
      return PipeConnection(std::move(pipe), std::move(event));
    }
    const DWORD error = GetLastError();
    if (last_error != nullptr) *last_error = error;
    const DWORD left = remaining_ms(deadline);
    if (left == 0 || (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND)) return std::nullopt;
    if (error == ERROR_PIPE_BUSY)
      WaitNamedPipeW(pipe_name.c_str(), std::min<DWORD>(left, 250));
    else
      Sleep(std::min<DWORD>(left, 20));
  }
}

Io PipeConnection::transfer(bool writing, char* data, DWORD size, DWORD timeout_ms, DWORD& transferred) {
  transferred = 0;
  if (!pipe_) return Io::Closed;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event_.get();
  ResetEvent(event_.get());
  const BOOL started = writing ? WriteFile(pipe_.get(), data, size, nullptr, &overlapped)
                               : ReadFile(pipe_.get(), data, size, nullptr, &overlapped);
  if (!started) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      last_error_ = error;
      return means_closed(error) ? Io::Closed : Io::Failed;
    }
    if (WaitForSingleObject(event_.get(), timeout_ms) != WAIT_OBJECT_0) {
      CancelIoEx(pipe_.get(), &overlapped);
      GetOverlappedResult(pipe_.get(), &overlapped, &transferred, TRUE);
      last_error_ = ERROR_TIMEOUT;
      return Io::TimedOut;
    }
  }
  if (!GetOverlappedResult(pipe_.get(), &overlapped, &transferred, FALSE)) {
    const DWORD error = GetLastError();
    last_error_ = error;
    return means_closed(error) ? Io::Closed : Io::Failed;
  }
  if (!writing && size != 0 && transferred == 0) return Io::Closed;
  return Io::Done;
}

Io PipeConnection::write(std::string_view bytes, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    const Io io = transfer(true, const_cast<char*>(bytes.data() + done), chunk, remaining_ms(deadline), written);
    if (io != Io::Done) return io;
    done += written;
  }
  return Io::Done;
}

Io PipeConnection::read_exact(char* data, std::size_t size, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  std::size_t done = 0;
  while (done < size) {
    DWORD got = 0;
    const Io io = transfer(false, data + done, static_cast<DWORD>(size - done), remaining_ms(deadline), got);
    if (io != Io::Done) return io;
    done += got;
  }
  return Io::Done;
}

PipeConnection::Reply PipeConnection::read_frame(DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  helper::FrameHeader header{};
  Reply reply;
  reply.io = read_exact(reinterpret_cast<char*>(header.data()), header.size(), timeout_ms);
  if (reply.io != Io::Done) return reply;
  const std::uint32_t length = helper::decode_frame_header(header);
  if (length > helper::MAX_FRAME_LEN) {
    reply.io = Io::Failed;
    reply.body = "announced " + std::to_string(length) + " bytes";
    return reply;
  }
  reply.body.assign(length, '\0');
  reply.io = read_exact(reply.body.data(), length, remaining_ms(deadline));
  return reply;
}

Io PipeConnection::read_end(DWORD timeout_ms) {
  char byte = 0;
  DWORD got = 0;
  return transfer(false, &byte, 1, timeout_ms, got);
}

DWORD PipeConnection::process_id_of_server() const {
  ULONG server = 0;
  return pipe_ && GetNamedPipeServerProcessId(pipe_.get(), &server) ? server : 0;
}

}  // namespace reliability
