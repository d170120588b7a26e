#pragma once
// The accept loop of the helper's named pipe.
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "common/result.hpp"
#include "ipc/admission.hpp"
#include "ipc/dispatcher.hpp"

namespace helper {

// Serves clients of `pipe_name` until the pipe cannot be set up, then yields
// why: the security descriptor or the first instance failed. Connections run
// on `connections` (the worker threads); the loop itself runs on the
// executor of the awaiting coroutine.
asio::awaitable<Failure> run_pipe_server(asio::io_context& connections, std::string pipe_name, Admission admission,
                                         DispatchServices services);

}  // namespace helper
