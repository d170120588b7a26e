#pragma once
// Frames over any Asio asynchronous byte stream: the pipe instance in the
// service, an in-memory stream in tests.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/os_error.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "protocol/frame.hpp"

namespace helper {

// The most a single read asks for; the bytes held grow by at most this much
// ahead of the bytes received until half a frame has come.
inline constexpr std::size_t FRAME_READ_CHUNK = 65536;

// The peer closing its end shows as end of file, or on Windows pipes as a
// broken pipe; both mean the stream ended.
inline bool is_stream_end(const std::error_code& error) {
  return error == asio::error::eof || error == asio::error::broken_pipe;
}

// One frame's body; nothing when the stream ended before a frame began. A
// stream that ends inside a frame fails with "early eof".
template <class Stream>
asio::awaitable<Result<std::optional<std::string>>> read_frame(Stream& stream) {
  using Read = Result<std::optional<std::string>>;
  FrameHeader header{};
  std::error_code error;
  co_await asio::async_read(stream, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    if (is_stream_end(error)) co_return Read(std::optional<std::string>());
    co_return Read(Failure{os_error_text(error)});
  }
  const std::uint32_t length = decode_frame_header(header);
  // Checked before allocating, so a header never reserves more than the bound.
  if (length > MAX_FRAME_LEN) co_return Read(Failure{frame_too_large(length)});

  // The body is held as its bytes arrive, never ahead of them: a header
  // alone must not make the helper hold a mebibyte for a client that then
  // trickles or goes quiet. Until half of it has come, the bytes gather in
  // chunks of FRAME_READ_CHUNK; then the frame takes its one block, at most
  // twice what was sent, and the rest is read straight into it. A large
  // frame thus costs one block of its size and no chain of doubling ones,
  // each filled and copied.
  std::string body;
  std::vector<std::string> early;
  std::size_t received = 0;
  while (received < length) {
    std::string* into = &body;
    if (length - received > received && length > FRAME_READ_CHUNK) {
      if (early.empty() || early.back().size() == FRAME_READ_CHUNK) early.emplace_back().reserve(FRAME_READ_CHUNK);
      into = &early.back();
    } else if (body.size() != received) {
      body.reserve(length);
      for (const std::string& chunk : early) body += chunk;
      early = {};
    }
    const std::size_t offset = into->size();
    const std::size_t wanted =
        std::min<std::size_t>(length - received, into == &body ? FRAME_READ_CHUNK : FRAME_READ_CHUNK - offset);
    into->resize(offset + wanted);
    const std::size_t got = co_await stream.async_read_some(asio::buffer(into->data() + offset, wanted),
                                                            asio::redirect_error(asio::use_awaitable, error));
    into->resize(offset + got);
    received += got;
    if (error) {
      if (is_stream_end(error)) co_return Read(Failure{"early eof"});
      co_return Read(Failure{os_error_text(error)});
    }
  }
  if (auto valid = check_utf8(body); !valid) co_return Read(std::move(valid).failure());
  co_return Read(std::optional<std::string>(std::move(body)));
}

template <class Stream>
asio::awaitable<Result<void>> write_frame(Stream& stream, std::string_view body) {
  // Header and body leave in one write, header first: on a pipe each write
  // and its completion is a trip through the system, and a stream of bytes
  // looks the same to the reader however it was cut.
  auto frame = encode_frame(body);
  if (!frame) co_return Result<void>(std::move(frame).failure());
  std::error_code error;
  co_await asio::async_write(stream, asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return Result<void>(Failure{os_error_text(error)});
  co_return success();
}

}  // namespace helper
