/*
 * Checks read_frame and write_frame over an in-memory stream: a little-endian 32-bit length, then
 * a UTF-8 body of at most MAX_FRAME_LEN bytes. read_from runs one read on an io_context of its
 * own, and classify flattens the nested result so that it can be compared with a table. The table
 * is replayed with several piece sizes, and the count of consumed bytes shows where reading
 * stopped. write_to does the same for a write, on a stream that the caller keeps and inspects.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "ipc/frame_stream.hpp"
#include "frames.hpp"
#include "memory_stream.hpp"

namespace helper {
namespace {

using testing::MemoryStream;

using test_support::frame_header;
std::string header(std::uint32_t length) { return frame_header(length); }

// The three outcomes of a read: a frame, the end before any frame, a failure.
struct FrameRead {
  enum class Kind { Text, EndOfStream, Failed };
  Kind kind = Kind::Failed;
  std::string text;
  std::string error;
};

// The outer Result holds a failure; the optional inside is empty when the stream ended before a
// frame. An empty body is still a frame: header(0) gives Text with "", not EndOfStream.
FrameRead classify(const Result<std::optional<std::string>>& read) {
  if (!read) return {FrameRead::Kind::Failed, {}, read.error()};
  if (!*read) return {FrameRead::Kind::EndOfStream, {}, {}};
  return {FrameRead::Kind::Text, **read, {}};
}

struct ReadOutcome {
  FrameRead frame;
  std::size_t consumed;
};

// io.run() returns once the coroutine has finished, so the locals it captures by reference outlive
// it.
ReadOutcome read_from(std::string input, std::size_t chunk, std::error_code end_error = asio::error::eof) {
  asio::io_context io;
  MemoryStream stream(io.get_executor(), std::move(input), chunk, end_error);
  // Stays in place if the coroutine never stores a result, so that such a run shows up as Failed.
  Result<std::optional<std::string>> result(Failure{"not read"});
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await read_frame(stream); }, asio::detached);
  io.run();
  return {classify(result), stream.consumed()};
}

struct FrameCase {
  const char* name;
  std::string input;
  FrameRead::Kind kind;
  // Empty for EndOfStream, because the test then compares it with the empty error.
  std::string text_or_error;
  std::size_t consumed;
};

std::vector<FrameCase> frame_cases() {
  const std::string max_body(MAX_FRAME_LEN, 'a');
  // A body whose every piece differs from its neighbours (the period, 23,
  // divides no read size): a piece gathered twice, dropped or out of order
  // changes it.
  std::string patterned(MAX_FRAME_LEN, ' ');
  for (std::size_t i = 0; i < patterned.size(); ++i) patterned[i] = static_cast<char>('a' + i % 23);
  // A refused header consumes 4 bytes, a whole frame 4 plus its body: 4 + 5 = 9 for "hello". The
  // bytes 0, 0, 0, 5 taken as little-endian give 5 * 16777216 = 83886080, far above the bound of
  // 1048576.
  return {
      {"five bytes", header(5) + "hello", FrameRead::Kind::Text, "hello", 9},
      {"empty body", header(0), FrameRead::Kind::Text, "", 4},
      {"big-endian five is refused", std::string("\0\0\0\x05", 4), FrameRead::Kind::Failed,
       "frame too large: 83886080", 4},
      {"exactly the bound", header(MAX_FRAME_LEN) + max_body, FrameRead::Kind::Text, max_body, 4 + MAX_FRAME_LEN},
      {"the bound, every piece its own", header(MAX_FRAME_LEN) + patterned, FrameRead::Kind::Text, patterned,
       4 + MAX_FRAME_LEN},
      {"one past the bound, body unread", header(MAX_FRAME_LEN + 1) + max_body + "a", FrameRead::Kind::Failed,
       "frame too large: 1048577", 4},
      {"largest header", header(0xFFFFFFFF), FrameRead::Kind::Failed, "frame too large: 4294967295", 4},
      {"nothing sent", "", FrameRead::Kind::EndOfStream, "", 0},
      {"one header byte", std::string(1, '\x05'), FrameRead::Kind::EndOfStream, "", 1},
      {"three header bytes", std::string("\x05\0\0", 3), FrameRead::Kind::EndOfStream, "", 3},
      {"body cut short", header(10) + "12345", FrameRead::Kind::Failed, "early eof", 9},
      {"header only", header(10), FrameRead::Kind::Failed, "early eof", 4},
      {"not utf-8", header(1) + "\xFF", FrameRead::Kind::Failed, "invalid utf-8 sequence of 1 bytes from index 0", 5},
      {"cut utf-8", header(3) + "ab\xC3", FrameRead::Kind::Failed, "incomplete utf-8 byte sequence from index 2", 7},
      {"second frame never read", header(2) + "{}" + header(2) + "[]", FrameRead::Kind::Text, "{}", 6},
  };
}

TEST(ReadFrame, ResultsForWholeAndSplitDelivery) {
  for (const auto& c : frame_cases()) {
    // Pieces of 1 and 3 bytes split the four-byte header as well as the body.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4093}, std::size_t{65536}}) {
      // Byte-by-byte delivery of a mebibyte says nothing more than 4093-byte pieces do.
      if (chunk < 4093 && c.input.size() > 4096) continue;
      const auto outcome = read_from(c.input, chunk);
      EXPECT_EQ(outcome.frame.kind, c.kind) << c.name << " chunk " << chunk;
      EXPECT_EQ(c.kind == FrameRead::Kind::Text ? outcome.frame.text : outcome.frame.error, c.text_or_error)
          << c.name << " chunk " << chunk;
      EXPECT_EQ(outcome.consumed, c.consumed) << c.name << " chunk " << chunk;
    }
  }
}

TEST(ReadFrame, BrokenPipeCountsAsTheEndOfTheStream) {
  // Within the header a broken pipe is a plain end; once the length is known, the missing body
  // makes it a failure.
  EXPECT_EQ(read_from(std::string("\x01\0", 2), 4, asio::error::broken_pipe).frame.kind, FrameRead::Kind::EndOfStream);
  EXPECT_EQ(read_from(header(4) + "ab", 4, asio::error::broken_pipe).frame.error, "early eof");
}

TEST(ReadFrame, OtherReadFailuresCarryTheirDescription) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  // The stream fails after two of the four body bytes, yet the error keeps its own text instead of
  // becoming "early eof".
  const auto outcome = read_from(header(4) + "ab", 4, denied);
  EXPECT_EQ(outcome.frame.kind, FrameRead::Kind::Failed);
  EXPECT_EQ(outcome.frame.error, os_error_text(denied));
}

// Running out of work leaves io stopped, so a second write on the same io would need io.restart()
// first.
Result<void> write_to(MemoryStream& stream, asio::io_context& io, std::string body) {
  Result<void> result(Failure{"not written"});
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result = co_await write_frame(stream, body); }, asio::detached);
  io.run();
  return result;
}

TEST(WriteFrame, WritesLittleEndianLengthThenBodyInPieces) {
  for (const std::string& body : {std::string(), std::string("{\"ok\":true}"), std::string(70000, 'x'),
                                  std::string(MAX_FRAME_LEN, 'y')}) {
    asio::io_context io;
    MemoryStream stream(io.get_executor(), "", 1000);
    const auto result = write_to(stream, io, body);
    ASSERT_TRUE(result.ok()) << result.error();
    // The two long bodies exceed the stream's piece size of 1000, so this holds only if writing
    // goes on until the last byte is out.
    EXPECT_EQ(stream.output(), header(static_cast<std::uint32_t>(body.size())) + body);
  }
}

TEST(WriteFrame, RefusesAnOversizedBodyWithoutWriting) {
  asio::io_context io;
  MemoryStream stream(io.get_executor(), "", 1000);
  const auto result = write_to(stream, io, std::string(MAX_FRAME_LEN + 1, 'z'));
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "frame too large: 1048577");
  // The length is checked before the header goes out; otherwise the peer would wait for a body
  // that never comes.
  EXPECT_EQ(stream.write_calls(), 0u);
}

TEST(FrameRoundTrip, ReadsWhatWasWritten) {
  asio::io_context io;
  MemoryStream writer(io.get_executor(), "", 7);
  ASSERT_TRUE(write_to(writer, io, "{\"id\":\"\xC3\xA9\"}").ok());
  // The two bytes of U+00E9 sit at offsets 11 and 12, after 4 header bytes and 7 of text. Two-byte
  // reads part them, so UTF-8 has to be checked on the gathered body, not on each piece.
  const auto outcome = read_from(writer.output(), 2);
  EXPECT_EQ(outcome.frame.text, "{\"id\":\"\xC3\xA9\"}");
}

}  // namespace
}  // namespace helper
