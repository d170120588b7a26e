#include <algorithm>

#include "client/helper_client.hpp"
#include "common/text.hpp"
#include "protocol/frame.hpp"

namespace helper_client {
namespace {

bool means_closed(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
         error == ERROR_HANDLE_EOF;
}

ULONGLONG deadline_after(Milliseconds timeout) {
  return GetTickCount64() + static_cast<ULONGLONG>(std::max<Milliseconds::rep>(timeout.count(), 0));
}

Milliseconds remaining(ULONGLONG deadline) {
  const ULONGLONG now = GetTickCount64();
  return Milliseconds(now >= deadline ? 0 : static_cast<Milliseconds::rep>(deadline - now));
}

DWORD wait_ms(Milliseconds timeout) {
  // INFINITE is 0xFFFFFFFF: a bounded wait stays below it.
  return static_cast<DWORD>(std::clamp<Milliseconds::rep>(timeout.count(), 0, 0x7FFFFFFF));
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

helper::Result<Connection> Connection::open(const std::string& pipe_name, Milliseconds patience, DWORD* os_error) {
  const std::wstring name = helper::utf8_to_wide(pipe_name);
  const ULONGLONG deadline = deadline_after(patience);
  for (;;) {
    // Impersonation level, not identification: the helper opens the files
    // and folders a request names as the user who sends it, so that it can
    // reach nothing that user could not. Only a server holding the
    // impersonation privilege (a service) can act with it.
    win32::UniqueFile pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION,
                                       nullptr));
    if (pipe) {
      win32::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event) return helper::Failure::last_os_error("cannot create an event for the helper pipe: ");
      return Connection(std::move(pipe), std::move(event));
    }
    const DWORD error = GetLastError();
    if (os_error != nullptr) *os_error = error;
    const Milliseconds left = remaining(deadline);
    // Between handing an instance to a client and creating the next, the
    // helper may have no instance at all for a moment: the name is missing
    // then, as when the helper is not running. Only time tells them apart.
    if (error == ERROR_FILE_NOT_FOUND) {
      if (left.count() == 0) return helper::Failure{"no helper pipe " + pipe_name + ": is the helper service running?"};
      Sleep(std::min<DWORD>(wait_ms(left), 20));
      continue;
    }
    if (error != ERROR_PIPE_BUSY || left.count() == 0)
      return helper::Failure::os_error(error, "cannot open the helper pipe " + pipe_name + ": ");
    WaitNamedPipeW(name.c_str(), std::min<DWORD>(wait_ms(left), 250));
  }
}

Io Connection::transfer(bool writing, char* data, DWORD size, Milliseconds timeout, DWORD& transferred) {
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
    if (WaitForSingleObject(event_.get(), wait_ms(timeout)) != WAIT_OBJECT_0) {
      // The buffer belongs to the system until the cancelled transfer ends.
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

Io Connection::write(std::string_view bytes, Milliseconds timeout) {
  const ULONGLONG deadline = deadline_after(timeout);
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    const Io io = transfer(true, const_cast<char*>(bytes.data() + done), chunk, remaining(deadline), written);
    if (io != Io::Done) return io;
    done += written;
  }
  return Io::Done;
}

Io Connection::read_exact(char* data, std::size_t size, Milliseconds timeout) {
  const ULONGLONG deadline = deadline_after(timeout);
  std::size_t done = 0;
  while (done < size) {
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1 << 20));
    const Io io = transfer(false, data + done, chunk, remaining(deadline), got);
    if (io != Io::Done) return io;
    done += got;
  }
  return Io::Done;
}

Connection::Frame Connection::read_frame(Milliseconds timeout) {
  const ULONGLONG deadline = deadline_after(timeout);
  helper::FrameHeader header{};
  Frame frame;
  // Counted here rather than in read_exact: a stream that ends after part
  // of the header ended inside the frame, not before it.
  std::size_t got = 0;
  while (got < header.size()) {
    DWORD read = 0;
    frame.io = transfer(false, reinterpret_cast<char*>(header.data()) + got, static_cast<DWORD>(header.size() - got),
                        remaining(deadline), read);
    if (frame.io != Io::Done) {
      frame.truncated = frame.io == Io::Closed && got != 0;
      return frame;
    }
    got += read;
  }
  frame.announced = helper::decode_frame_header(header);
  if (frame.announced > helper::MAX_FRAME_LEN) {
    frame.io = Io::Failed;
    last_error_ = ERROR_INVALID_DATA;
    return frame;
  }
  frame.body.assign(frame.announced, '\0');
  frame.io = read_exact(frame.body.data(), frame.body.size(), remaining(deadline));
  frame.truncated = frame.io == Io::Closed;
  if (frame.io != Io::Done) frame.body.clear();
  return frame;
}

Io Connection::read_end(Milliseconds timeout) {
  char byte = 0;
  DWORD got = 0;
  return transfer(false, &byte, 1, timeout, got);
}

DWORD Connection::server_process_id() const {
  ULONG server = 0;
  return pipe_ && GetNamedPipeServerProcessId(pipe_.get(), &server) ? server : 0;
}

}  // namespace helper_client
