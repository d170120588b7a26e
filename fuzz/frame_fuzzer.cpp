// Feeds arbitrary bytes to the frame reader, delivered in pieces whose size
// the first input byte chooses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "memory_stream.hpp"
#include "common/text.hpp"
#include "ipc/frame_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 16;
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  asio::io_context io;
  helper::testing::MemoryStream stream(io.get_executor(), input, chunk);
  helper::Result<std::optional<std::string>> frame(helper::Failure{"not read"});
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { frame = co_await helper::read_frame(stream); }, asio::detached);
  io.run();

  if (frame && *frame) {
    // A frame is handed on only as exactly its announced bytes, valid UTF-8.
    const std::string& text = **frame;
    if (input.size() < 4 || stream.consumed() != 4 + text.size()) std::abort();
    if (!helper::check_utf8(text)) std::abort();
    if (input.compare(4, text.size(), text) != 0) std::abort();
  } else if (frame) {
    if (input.size() >= 4) std::abort();  // ended before a frame began
  }
  return 0;
}
