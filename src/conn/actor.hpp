// The owner of one libssh session.
//
// libssh sessions are not thread-safe, so every libssh call of a connection happens on one
// thread of its own, the actor. Everything else talks to it through jobs:
//
//   - `Actor::start` runs the handshake, the host-key check and the certificate login on the
//     actor thread (blocking libssh calls; the caller bounds them by shutting the socket down,
//     see `abort_handshake`), then switches the session to non-blocking mode and enters the loop.
//   - The loop polls the session socket and an eventfd (woken when a job is queued) through
//     libssh's event API, runs queued jobs, and gives every channel one turn of its outgoing
//     work per pass: at most one slice (32 KiB) of a write, so a bulk transfer cannot starve a
//     terminal on the same connection.
//   - Incoming channel data arrives through libssh's channel callbacks and goes straight into
//     the channel's queue, waking its reader. The queue is bounded (1 MiB); when it is full the
//     callback leaves the rest inside libssh, which then stops widening the channel window, so
//     the peer slows down. When the reader has drained the queue to half, the actor pulls the
//     held bytes out of libssh; end of file, exit status and close wait behind them, so the
//     reader sees the messages in channel order.
//   - Completions are posted to the executor of the coroutine that waits (conn/completion.hpp);
//     once that executor's context has shut down they are dropped, so a session that outlives
//     its runtime never touches it. A channel's reader executor (Channel::reader_executor) runs
//     its work as jobs on the actor thread, between two polls, while the session lasts.
//   - Liveness: after 60 seconds without a byte from the server a keepalive global request
//     ("keepalive@openssh.com", want reply) goes out; any byte that arrives answers all of
//     them. When a fourth interval passes with three keepalives unanswered, the session ends.
//
// The session ends on a disconnect (`Conn::disconnect`), when the server or the tunnel ends
// it, on keepalive failure, or when the last handle (the Conn and every Channel) is released.
// Then every channel's reader sees the end and every waiting operation fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "conn/conn.hpp"

typedef struct ssh_key_struct* ssh_key;

namespace quorvel::conn {

// An ssh_key that frees itself.
struct KeyPtr {
  KeyPtr() = default;
  explicit KeyPtr(ssh_key k) : k(k) {}
  KeyPtr(KeyPtr&& o) noexcept : k(o.k) { o.k = nullptr; }
  KeyPtr& operator=(KeyPtr&& o) noexcept;
  KeyPtr(const KeyPtr&) = delete;
  KeyPtr& operator=(const KeyPtr&) = delete;
  ~KeyPtr();
  ssh_key get() const { return k; }
  explicit operator bool() const { return k != nullptr; }
  ssh_key k = nullptr;
};

// Decides whether the server's host key is the device's: only a plain key whose key data
// equals one of the expected keys is accepted (comments and the RSA signature name play no
// part); a host certificate is always refused.
class HostCheck {
 public:
  explicit HostCheck(std::vector<KeyPtr> expected) : expected_(std::move(expected)) {}
  bool accept(ssh_key presented) const;
  std::size_t size() const { return expected_.size(); }

 private:
  std::vector<KeyPtr> expected_;
};

// What a handshake needs. `fd` is the socket that carries the SSH byte stream; the session
// owns it from here on.
struct SessionParams {
  int fd = -1;
  std::string user;
  std::shared_ptr<HostCheck> host_check;
  KeyPtr login_key;  // private key with the certificate attached
  std::chrono::system_clock::time_point expires;
  std::chrono::seconds keepalive_interval{60};
  std::chrono::seconds handshake_limit{30};
  // Tests only: runs on the actor thread right after the handshake has been handed over (the
  // watchdog can no longer touch the session), before the waiting caller is resumed.
  std::function<void()> after_hand_over;
};

// Why a handshake failed.
enum class HandshakeFailure { None, HostKey, Handshake, LoginRefused, LoginSend, Timeout };

class Session;  // the coroutine-side handle (a Conn)

// Runs the handshake and the login on a new actor thread. On success the session runs on; its
// handle is a Conn whose `needs_password_change` is still to be decided (see `finish`).
// Throws AppError with the texts of the connect.
boost::asio::awaitable<std::shared_ptr<Session>> start_session(SessionParams params);

// The result handed to the rest of the core.
class Session : public Conn {
 public:
  virtual void set_needs_password_change(bool v) = 0;
};

// The algorithm preferences offered, reduced to what this libssh supports (in order).
struct Algorithms {
  std::string kex, hostkeys, ciphers, macs, compression;
};
const Algorithms& algorithms();

}  // namespace quorvel::conn
