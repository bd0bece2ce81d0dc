// An async, ordered byte stream: what the SFTP client runs over (an SSH channel in the product,
// a pipe to a local sftp-server in tests).
//
// One read and one write may be in progress at the same time; two reads, or two writes, may not
// overlap. Failures are thrown as AppError.
#pragma once

#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>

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
};

}  // namespace quorvel
