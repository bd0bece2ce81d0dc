/*
 * Starts a program with its standard input and output joined to one end of a Unix socket pair, and
 * serves the other end as an asynchronous byte stream. Stream operations run as coroutines on one
 * strand, which guards the socket and the closed flag they share. The process handle and the
 * stream are separate owners: closing the stream does not reap the child, and ending the child
 * does not close the stream.
 */
#include "files/sftp_pipe.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "error/app_error.hpp"

extern char** environ;

namespace quorvel::files {

namespace asio = boost::asio;
using boost::system::error_code;

LocalStream::LocalStream(asio::any_io_executor ex, int fd)
    : strand_(asio::make_strand(ex)), sock_(strand_) {
  error_code ec;
  sock_.assign(asio::local::stream_protocol(), fd, ec);
  // The descriptor belongs to this constructor even when it fails, so callers must not close it
  // again.
  if (ec) {
    ::close(fd);
    throw AppError::io(ec.message());
  }
}

asio::awaitable<std::size_t> LocalStream::read_some(std::span<std::byte> buf) {
  co_return co_await asio::co_spawn(
      strand_,
      [this, buf]() -> asio::awaitable<std::size_t> {
        if (closed_) co_return 0;
        error_code ec;
        std::size_t n = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_return n;
        // The flag is tested again because close() can run on the strand while the read is
        // suspended; the aborted read then reports 0, like an ordinary end of stream.
        if (closed_ || ec == asio::error::eof || ec == asio::error::operation_aborted ||
            ec == asio::error::connection_reset)
          co_return 0;
        throw AppError::io(ec.message());
      },
      asio::use_awaitable);
}

asio::awaitable<void> LocalStream::write_all(std::span<const std::byte> data) {
  co_await asio::co_spawn(
      strand_,
      [this, data]() -> asio::awaitable<void> {
        if (closed_) throw AppError::io("stream closed");
        error_code ec;
        co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw AppError::io(closed_ ? std::string("stream closed") : ec.message());
      },
      asio::use_awaitable);
}

asio::awaitable<void> LocalStream::close() {
  co_await asio::co_spawn(
      strand_,
      [this]() -> asio::awaitable<void> {
        if (closed_) co_return;
        // Set before the socket is closed, so that reads and writes woken by the abort already see
        // it.
        closed_ = true;
        error_code ec;
        sock_.shutdown(asio::socket_base::shutdown_both, ec);
        sock_.close(ec);
        co_return;
      },
      asio::use_awaitable);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far moves into a local, whose destructor terminates and reaps it on
    // leaving this block.
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Blocks until the child has exited, so no zombie remains.
  wait();
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, 0);
  while (r < 0 && errno == EINTR);
  // Forgetting the pid keeps the destructor from signalling a process that has since been given
  // the same number.
  pid_ = -1;
  if (r < 0) return -1;
  // Exit code 3 gives 3; death by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::pair<ChildProcess, std::unique_ptr<LocalStream>> ChildProcess::spawn(
    asio::any_io_executor ex, const std::vector<std::string>& argv) {
  if (argv.empty()) throw AppError::io("no program");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw AppError::os(errno);
  // Room for a few whole 256 KiB packets each way, so that a bulk write is not cut into
  // many small socket writes.
  for (int fd : sv)
    for (int opt : {SO_SNDBUF, SO_RCVBUF}) {
      int size = 1 << 20;
      ::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
    }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);  // dup2 clears close-on-exec
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno, and does not search PATH for
  // argv[0].
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    throw AppError::os(rc);
  }
  // Owned before the stream is built, so a throw there still ends the child.
  ChildProcess child(pid);
  auto stream = std::make_unique<LocalStream>(std::move(ex), sv[0]);
  return {std::move(child), std::move(stream)};
}

}  // namespace quorvel::files
