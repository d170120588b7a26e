#pragma once
// A client end of the helper's pipe on which every wait is bounded: the
// suite's clients misbehave on purpose, and a helper that misbehaves back
// must show up as a failed expectation, not as a hung test.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frames.hpp"
#include "win32/owners.hpp"

namespace reliability {

using test_support::frame;
using test_support::frame_header;
using win32::UniqueFile;
using win32::UniqueHandle;

enum class Io {
  Done,      // the whole transfer happened
  Closed,    // the helper's end is gone (end of stream, broken pipe)
  TimedOut,  // nothing within the time given; the transfer was cancelled
  Failed,    // any other error; see last_error()
};

const char* io_name(Io io);

class PipeConnection {
 public:
  // Opens the pipe, waiting while every instance is busy (or, while the
  // service starts, none exists yet). Nothing when `timeout_ms` passes.
  static std::optional<PipeConnection> open(const std::wstring& pipe_name, DWORD timeout_ms,
                                            DWORD* last_error = nullptr);

  PipeConnection(PipeConnection&&) noexcept = default;
  PipeConnection& operator=(PipeConnection&&) noexcept = default;

  Io write(std::string_view bytes, DWORD timeout_ms);
  // Exactly `size` bytes; Closed when the stream ends first.
  Io read_exact(char* data, std::size_t size, DWORD timeout_ms);

  struct Reply {
    Io io = Io::Failed;
    std::string body;  // Io::Done: the frame's body
  };
  Reply read_frame(DWORD timeout_ms);

  // After a response: the helper must close its end and send nothing more.
  // Closed is the good outcome; Done means more bytes arrived.
  Io read_end(DWORD timeout_ms);

  void close() { pipe_.reset(); }
  DWORD process_id_of_server() const;
  DWORD last_error() const { return last_error_; }
  HANDLE handle() const { return pipe_.get(); }

 private:
  PipeConnection(UniqueFile pipe, UniqueHandle event) : pipe_(std::move(pipe)), event_(std::move(event)) {}
  Io transfer(bool writing, char* data, DWORD size, DWORD timeout_ms, DWORD& transferred);

  UniqueFile pipe_;
  UniqueHandle event_;
  DWORD last_error_ = 0;
};

}  // namespace reliability
