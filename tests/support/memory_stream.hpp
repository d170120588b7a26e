/*
 * Reads walk a position through a fixed input while writes append to a separate output, so written
 * bytes never come back as input. Each operation copies its bytes when it is initiated and only
 * posts the completion to the executor, so a handler never runs inside the call that started it.
 * The position, output and write count have no lock, so operations and accessors must not overlap
 * across threads.
 */
#pragma once
// An in-memory Asio byte stream that hands out at most `chunk` bytes per read
// and accepts at most `chunk` bytes per write, so that frames arrive and
// leave in pieces. When the input is used up, reads fail with `end_error`.
#include <algorithm>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace helper::testing {

class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  // With a chunk of 0, reads would complete with no bytes and no error while input remains.
  MemoryStream(executor_type executor, std::string input, std::size_t chunk,
               std::error_code end_error = asio::error::eof)
      : executor_(std::move(executor)), input_(std::move(input)), chunk_(chunk), end_error_(end_error) {}

  executor_type get_executor() { return executor_; }

  std::size_t consumed() const { return position_; }
  const std::string& output() const { return output_; }
  std::size_t write_calls() const { return write_calls_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& target) {
          std::error_code error;
          std::size_t count = 0;
          if (position_ >= input_.size()) {
            error = end_error_;
          } else {
            // With 10 bytes of input, a chunk of 4 and a large target, reads give 4, 4 and 2
            // bytes, then the end error.
            const std::size_t available = std::min(chunk_, input_.size() - position_);
            count = asio::buffer_copy(target, asio::buffer(input_.data() + position_, available));
            // Advances by what was copied: a 3-byte target takes 3 of 4 available bytes, and the
            // fourth stays for the next read.
            position_ += count;
          }
          asio::post(executor_, [handler = std::move(handler), error, count]() mutable { handler(error, count); });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& source) {
          // Counts initiated writes, even empty ones, not completed ones.
          ++write_calls_;
          // Sized to the cap, so the copy below, which may gather from several buffers, stops
          // there; the caller must send the rest again.
          std::string piece(std::min(chunk_, asio::buffer_size(source)), '\0');
          const std::size_t count = asio::buffer_copy(asio::buffer(piece), source);
          output_.append(piece, 0, count);
          asio::post(executor_, [handler = std::move(handler), count]() mutable { handler(std::error_code{}, count); });
        },
        token, buffers);
  }

 private:
  executor_type executor_;
  std::string input_;
  std::size_t chunk_;
  std::error_code end_error_;
  std::size_t position_ = 0;
  std::string output_;
  std::size_t write_calls_ = 0;
};

}  // namespace helper::testing
