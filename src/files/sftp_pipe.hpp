// A ByteStream over a local stream socket, and a child process whose standard input and output
// are the other end of one: how an SFTP session talks to a local sftp-server without SSH.
#pragma once

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>

#include "util/byte_stream.hpp"

namespace quorvel::files {

class LocalStream : public ByteStream {
 public:
  // Takes ownership of `fd`, a connected AF_UNIX stream socket.
  LocalStream(boost::asio::any_io_executor ex, int fd);
  boost::asio::awaitable<std::size_t> read_some(std::span<std::byte> buf) override;
  boost::asio::awaitable<void> write_all(std::span<const std::byte> data) override;
  boost::asio::awaitable<void> close() override;

 private:
  // Every operation starts on the strand, so close() never races a read or write in progress.
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::local::stream_protocol::socket sock_;
  bool closed_ = false;  // only on the strand
};

// A child process started with one end of a socket pair as its standard input and output.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  // Ends the child (SIGTERM) if it still runs, and reaps it.
  ~ChildProcess();

  // Starts argv[0] (a path) with the arguments; throws AppError::io on failure.
  static std::pair<ChildProcess, std::unique_ptr<LocalStream>> spawn(boost::asio::any_io_executor ex,
                                                                     const std::vector<std::string>& argv);
  pid_t pid() const { return pid_; }
  // Waits for the child to end; its exit status, or -1.
  int wait();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace quorvel::files
