// An async, ordered byte stream: what the SFTP client runs over (an SSH channel in the product,
// a pipe to a local sftp-server in tests).
//
// One read and one write may be in progress at the same time; two reads, or two writes, may not
// overlap. Failures are thrown as AppError.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/app_error.hpp"

namespace quorvel {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into `buf`; 0 means the stream has ended.
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<std::byte> buf) = 0;
  // Completes when every byte has been accepted by the stream.
  virtual boost::asio::awaitable<void> write_all(std::span<const std::byte> data) = 0;
  // Ends the stream in both directions; a pending read then sees the end.
  virtual boost::asio::awaitable<void> close() = 0;

  // Writing without a coroutine, for a stream that can take bytes from any thread at once:
  // `data` goes out after everything sent before it, and nothing reports back unless it cannot
  // be written; then `failed` runs, on whichever thread finds out (it must be short). False
  // when the stream has no such way: nothing was taken, use write_all. True: both arguments
  // were moved from. An empty `data` only asks. Not mixed with write_all on one stream.
  using SendFailed = std::function<void(const AppError&)>;
  virtual bool send(std::string& data, SendFailed& failed) {
    (void)data;
    (void)failed;
    return false;
  }
  // Where a reader of this stream may run so that data reaches it without waking another
  // thread (see conn::Channel::reader_executor): work there must be short and never block.
  // The default is `fallback`.
  virtual boost::asio::any_io_executor read_executor(const boost::asio::any_io_executor& fallback) {
    return fallback;
  }
};

}  // namespace quorvel
