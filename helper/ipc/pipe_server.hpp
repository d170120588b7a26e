#pragma once
// The helper's named pipe: set up before the service reports running, then
// served by the accept loop.
#include <cstddef>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/windows/stream_handle.hpp>

#include "common/result.hpp"
#include "ipc/admission.hpp"
#include "ipc/dispatcher.hpp"
#include "win32/owners.hpp"

namespace helper {

// Connections reading their request at most at once; a client that connects
// while this many are reading is closed at once.
inline constexpr std::size_t MAX_READING_CONNECTIONS = 64;

// From open() on, at least one instance of the pipe's name listens at every
// moment: the next instance exists before a connected one is handed over or
// closed. Otherwise another process could create the name in the gap and
// answer the helper's clients in its place.
class PipeServer {
 public:
  // Builds the security descriptor and the first instance, which must be the
  // first of its name. Connections will run on `connections` (the worker
  // threads).
  [[nodiscard]] static Result<PipeServer> open(asio::io_context& connections, const std::string& pipe_name);

  // Serves clients until an instance cannot be created, then yields why; the
  // name is no longer served then, so the service must end. The loop runs
  // on the executor of the awaiting coroutine.
  asio::awaitable<Failure> serve(Admission admission, DispatchServices services);

 private:
  PipeServer(asio::io_context& connections, std::wstring name, win32::UniqueLocal<> descriptor);
  Result<asio::windows::stream_handle> create_instance(bool first);

  asio::io_context* connections_;
  std::wstring name_;
  win32::UniqueLocal<> descriptor_;
  asio::windows::stream_handle listening_;
};

}  // namespace helper
