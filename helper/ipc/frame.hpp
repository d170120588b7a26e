#pragma once
// One frame: a 4-byte little-endian length, then that many bytes of UTF-8.
// Works over any Asio asynchronous byte stream: the pipe instance in the
// service, an in-memory stream in tests.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/os_error.hpp"
#include "common/text.hpp"

namespace helper {

inline constexpr std::uint32_t MAX_FRAME_LEN = 1048576;
// The most a single read asks for; the body buffer grows by at most this
// much ahead of the bytes received.
inline constexpr std::size_t FRAME_READ_CHUNK = 65536;

struct FrameRead {
  enum class Kind { Text, EndOfStream, Failed };
  Kind kind = Kind::EndOfStream;
  std::string text;   // Kind::Text: the body
  std::string error;  // Kind::Failed: what went wrong
};

struct FrameWrite {
  bool ok = true;
  std::string error;
};

inline std::string frame_too_large(std::uint64_t length) { return "frame too large: " + std::to_string(length); }

// The peer closing its end shows as end of file, or on Windows pipes as a
// broken pipe; both mean the stream ended.
inline bool is_stream_end(const std::error_code& error) {
  return error == asio::error::eof || error == asio::error::broken_pipe;
}

template <class Stream>
asio::awaitable<FrameRead> read_frame(Stream& stream) {
  std::array<unsigned char, 4> header{};
  std::error_code error;
  co_await asio::async_read(stream, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    if (is_stream_end(error)) co_return FrameRead{FrameRead::Kind::EndOfStream, {}, {}};
    co_return FrameRead{FrameRead::Kind::Failed, {}, os_error_text(error)};
  }
  const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  // Checked before allocating, so a header never reserves more than the bound.
  if (length > MAX_FRAME_LEN) co_return FrameRead{FrameRead::Kind::Failed, {}, frame_too_large(length)};

  // The body grows with the bytes that arrive, never ahead of them: a header
  // alone must not make the helper hold a mebibyte for a client that then
  // trickles or goes quiet.
  std::string body;
  while (body.size() < length) {
    const std::size_t received = body.size();
    const std::size_t wanted = std::min<std::size_t>(length, received + FRAME_READ_CHUNK);
    if (wanted > body.capacity()) body.reserve(std::min<std::size_t>(length, std::max(wanted, 2 * body.capacity())));
    body.resize(wanted);
    const std::size_t got = co_await stream.async_read_some(asio::buffer(body.data() + received, wanted - received),
                                                            asio::redirect_error(asio::use_awaitable, error));
    body.resize(received + got);
    if (error) {
      if (is_stream_end(error)) co_return FrameRead{FrameRead::Kind::Failed, {}, "early eof"};
      co_return FrameRead{FrameRead::Kind::Failed, {}, os_error_text(error)};
    }
  }
  if (auto invalid = utf8_error(body)) co_return FrameRead{FrameRead::Kind::Failed, {}, std::move(*invalid)};
  co_return FrameRead{FrameRead::Kind::Text, std::move(body), {}};
}

template <class Stream>
asio::awaitable<FrameWrite> write_frame(Stream& stream, std::string_view body) {
  if (body.size() > MAX_FRAME_LEN) co_return FrameWrite{false, frame_too_large(body.size())};
  const auto length = static_cast<std::uint32_t>(body.size());
  // Header and body leave in one write, header first: on a pipe each write
  // and its completion is a trip through the system, and a stream of bytes
  // looks the same to the reader however it was cut.
  std::string frame;
  frame.reserve(4 + body.size());
  frame.push_back(static_cast<char>(length));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 24));
  frame.append(body);
  std::error_code error;
  co_await asio::async_write(stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return FrameWrite{false, os_error_text(error)};
  co_return FrameWrite{};
}

}  // namespace helper
