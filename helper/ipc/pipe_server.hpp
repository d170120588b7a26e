#pragma once
// The helper's named pipe: set up before the service reports running, then
// served by the accept loop.
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/windows/stream_handle.hpp>

#include "common/result.hpp"
#include "ipc/admission.hpp"
#include "ipc/dispatcher.hpp"
#include "win32/owners.hpp"

namespace helper {

// From open() on, at least one instance of the pipe's name listens at every
// moment: the next instance exists before a connected one is handed over or
// closed. Otherwise another process could create the name in the gap and
// answer the helper's clients in its place.
class PipeServer {
 public:
  // Builds the security descriptor and the first instance, which must be the
  // first of its name. Instances are served through `connections`, the
  // runtime's I/O context, whose threads run the connections.
  [[nodiscard]] static Result<PipeServer> open(asio::io_context& connections, const std::string& pipe_name);

  // Serves clients until an instance cannot be created, then yields why; the
  // name is no longer served then, so the service must end. The loop runs
  // on the executor of the awaiting coroutine. `admission` and `dispatcher`
  // must outlive every connection: the service keeps them to its end.
  asio::awaitable<Failure> serve(const Admission& admission, const Dispatcher& dispatcher);

 private:
  PipeServer(asio::io_context& connections, std::wstring name, win32::UniqueLocal<> descriptor);
  Result<asio::windows::stream_handle> create_instance(bool first);

  asio::io_context* connections_;
  std::wstring name_;
  win32::UniqueLocal<> descriptor_;
  asio::windows::stream_handle listening_;
};

}  // namespace helper
