// One SSH connection to a device, and the channels opened on it.
//
// A connection's libssh session is owned by one actor (conn/actor.hpp); everything here is a
// handle that talks to it, safe to use from any number of coroutines at once. A connection is
// made by conn::connect (conn/grant.hpp); conn::channel_stream (conn/stream.hpp) turns a
// channel into a ByteStream.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/app_error.hpp"

namespace quorvel::conn {

// One message read from a channel, in arrival order.
struct ChannelMsg {
  enum class Kind { Data, ExtendedData, Eof, ExitStatus, Close };
  Kind kind = Kind::Data;
  std::string data;              // Data, ExtendedData
  std::uint32_t exit_status = 0; // ExitStatus
};

// A session channel. Requests and writes throw AppError (Ssh) on failure.
//
// The operations of one channel are carried out in the order they were called. The exec and
// subsystem requests complete when the server has answered (libssh asks for a reply to each),
// so a refused request throws. The pty and shell requests complete once they are queued on
// the channel, without waiting for the server: their answers are taken before the channel's
// next operation, a refused pty is left at that (the shell runs without one) and a refused
// shell closes the channel, which its reader sees. They throw only when the channel or the
// session has already gone. A window change does not wait for one. Data
// reaches read() as it arrives (small data messages that already wait come as one message:
// the same bytes in the same order); a reader that falls 1 MiB behind holds its own channel back
// (the server's window closes), never the other channels. Writes complete when the session
// has taken every byte and cannot be cancelled. read() can: a time-out raced against it
// leaves the queue as it was. Releasing the last reference to a channel closes it.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual boost::asio::awaitable<void> request_pty(const std::string& term, std::uint32_t cols,
                                                   std::uint32_t rows) = 0;
  virtual boost::asio::awaitable<void> request_shell() = 0;
  virtual boost::asio::awaitable<void> request_exec(const std::string& command) = 0;
  // Sends an exec request and waits for the answer: true when the server accepted it, false
  // when it refused it; throws AppError (Ssh) when the request cannot be sent. The wait can be
  // cancelled: the answer is then given up, and the channel's later operations (a close) do
  // not wait for it. A channel that cannot tell a refusal from a failure keeps this default.
  virtual boost::asio::awaitable<bool> exec_answered(const std::string& command) {
    co_await request_exec(command);
    co_return true;
  }
  virtual boost::asio::awaitable<void> request_subsystem(const std::string& name) = 0;
  virtual boost::asio::awaitable<void> window_change(std::uint32_t cols, std::uint32_t rows) = 0;
  // Completes when the session has taken every byte (waits for the peer's window).
  virtual boost::asio::awaitable<void> write(std::string_view data) = 0;
  // The same write for a caller that is not a coroutine (a keystroke): the data goes to the
  // session from the calling thread, with no hop through `ex` on the way; `done` runs on `ex`
  // with null or the failure. The default runs write() on `ex`.
  virtual void write_then(const boost::asio::any_io_executor& ex, std::string data,
                          std::function<void(std::exception_ptr)> done);
  // A write that nothing waits for (a request of a protocol that is answered on the channel):
  // the data goes to the session from the calling thread, after every write before it, and no
  // thread is woken when the session has taken it. `failed` runs only when the data cannot be
  // written, on the connection's thread or the caller's, and must be short. Data sent while
  // the connection's thread has not yet taken the earlier data goes with it as one write.
  // True: both arguments were moved from (an empty `data` sends nothing). False when the
  // channel has no such way (the default): nothing was taken.
  virtual bool send(std::string& data, std::function<void(const AppError&)>& failed) {
    (void)data;
    (void)failed;
    return false;
  }
  // From now on the channel's receive window is topped up to `window` bytes (at least
  // kLeastWindow), and its queue for the reader follows it (at most 1 MiB); a smaller window
  // runs down as the device sends. Never blocks. The default does nothing.
  virtual void set_receive_window(std::uint32_t window) { (void)window; }
  virtual boost::asio::awaitable<void> send_eof() = 0;
  virtual boost::asio::awaitable<void> close() = 0;
  // The next message; nothing once the channel has closed or the session has ended. Only one
  // reader at a time.
  virtual boost::asio::awaitable<std::optional<ChannelMsg>> read() = 0;
  // An executor for a reader that must not wait for a thread of `fallback` to come free (a
  // terminal's, whose echo is what a person waits for): it runs work on the thread that takes
  // the channel's data in, so a message wakes no other thread on its way to the reader, and on
  // `fallback` once that thread has ended. Work given to it must be short and never block:
  // while it runs, the connection's every channel waits. The default is `fallback`.
  virtual boost::asio::any_io_executor reader_executor(const boost::asio::any_io_executor& fallback) {
    return fallback;
  }
};

// A channel's receive window: how much the device may send on it beyond what its reader has
// taken. A wide one keeps bulk transfers fast on a long round trip; a narrow one keeps little
// of a flood queued ahead of a slow reader (a terminal whose page falls behind).
inline constexpr std::uint32_t kWideWindow = 2 * 1024 * 1024;
inline constexpr std::uint32_t kLeastWindow = 32 * 1024;  // one packet

class Spares;

class Conn {
 public:
  Conn();
  virtual ~Conn();
  // Opens a session channel with a receive window of `window` bytes (at least kLeastWindow).
  // What the channel holds for its reader stays within the window too, at most 1 MiB. Throws
  // AppError (Ssh).
  virtual boost::asio::awaitable<std::shared_ptr<Channel>> open_channel(std::uint32_t window = kWideWindow) = 0;
  // Sends SSH_MSG_DISCONNECT (reason 11; libssh fills in its own description and an empty
  // language tag) and returns once the session has taken it; failures (a session already gone)
  // are ignored.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  // True once the session has ended (disconnected, lost, or closed by the device).
  virtual bool is_closed() const = 0;
  // valid-before of the login certificate.
  virtual std::chrono::system_clock::time_point expires() const = 0;
  // The device still demands its initial password change.
  virtual bool needs_password_change() const = 0;

  // The channels this connection lends for speed (conn/spares.hpp).
  Spares& spares() { return *spares_; }

  // Open, and its certificate valid for more than 120 s from now.
  bool usable() const {
    return !is_closed() && expires() > std::chrono::system_clock::now() + std::chrono::seconds(120);
  }

 private:
  std::unique_ptr<Spares> spares_;
};

}  // namespace quorvel::conn
