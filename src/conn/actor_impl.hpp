// The connection actor's own types, shared by its loop (actor.cpp) and the coroutine side that
// talks to it (channel.cpp). Only those two files include this.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

// The event loop relies on 0.11 and the offered key exchanges on 0.12 (mlkem768x25519-sha256);
// ssh_channel_set_window_size and ssh_session_set_disconnect_text are our own additions to it
// (cmake/libssh-patches).
static_assert(LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 12, 0), "libssh 0.12 or newer is required");

#include "conn/actor.hpp"
#include "conn/completion.hpp"
#include "error/app_error.hpp"
#include "util/echo_trace.hpp"

namespace quorvel::conn {


namespace asio = boost::asio;
using detail::Done;
using detail::suspend;

constexpr std::size_t kQueueBound = 1 << 20;   // most bytes of channel data waiting for a reader
constexpr std::size_t kWriteSlice = 32768;     // bytes of one write per turn
// A reader behind a stream of small data messages takes the ones already waiting as one:
// messages under kJoinBelow are joined with those after them, up to kJoinUpTo bytes.
constexpr std::size_t kJoinBelow = 16384;
constexpr std::size_t kJoinUpTo = 65536;

inline std::string ssh_error_text(ssh_session s, const char* fallback = "session closed") {
  const char* e = s ? ssh_get_error(s) : nullptr;
  if (e == nullptr || *e == 0) return fallback;
  return e;
}

// --- the actor ---------------------------------------------------------------------------------

class Actor;

// What a channel's reader and the actor share.
struct ChanShared {
  explicit ChanShared(std::size_t b) : bound(b) {}
  std::size_t bound;  // of `bytes`: libssh holds what does not fit
  std::mutex m;
  std::deque<ChannelMsg> q;
  std::size_t bytes = 0;
  bool ended = false;
  bool throttled = false;       // libssh holds data that did not fit
  bool pull_requested = false;
  std::shared_ptr<Done<std::optional<ChannelMsg>>> reader;
};

// Outgoing work of one channel, done in order.
struct OutOp {
  enum class Kind { Pty, Shell, Exec, Subsystem, WindowChange, Write, Eof, Close };
  explicit OutOp(Kind k) : kind(k) {}
  Kind kind;
  std::string text;  // terminal type, command, subsystem name, or data
  std::uint32_t cols = 0, rows = 0;
  std::size_t offset = 0;
  bool tolerate_denial = false;
  // The waiter resumes as soon as the request is queued (pty, shell): the device's answer is
  // still taken here, in order, before the channel's next operation, and only decides what
  // follows.
  bool early = false;
  // Set when the waiter gave up on the answer: the channel's later operations go ahead.
  std::shared_ptr<std::atomic<bool>> abandoned;
  // Its waiter, or for a write that nobody waits for (Channel::send) what to do if it fails.
  std::shared_ptr<Done<bool>> done;
  std::function<void(const AppError&)> failed;

  void ok(bool answered) {
    if (done) done->ok(answered);
  }
  void fail(const AppError& e) {
    if (done) done->fail(e);
    else if (failed) std::exchange(failed, nullptr)(e);
  }
};

struct ChanRec {
  Actor* actor = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::shared_ptr<ChanShared> sh;
  bool held[2] = {false, false};
  std::vector<ChannelMsg> deferred;  // non-data messages behind data that libssh still holds
  std::deque<OutOp> out;
  bool released = false;
};

class Actor : public std::enable_shared_from_this<Actor> {
 public:
  struct Job {
    std::function<void(Actor&)> run;
    std::function<void(const AppError&)> fail;
  };

#ifdef QUORVEL_ECHO_TRACE
  bool traced = echo_trace::actors.fetch_add(1) == 0;
#endif
  explicit Actor(SessionParams p) : p_(std::move(p)) {
    efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Actor() {
    if (efd_ >= 0) ::close(efd_);
  }

  // Any thread. Runs `job` on the actor, or fails it at once when the session has ended.
  void submit(Job job) {
    if (!try_submit(job)) job.fail(AppError::ssh("session closed"));
  }
  // Any thread. Queues `job` (to be run, or failed when the session ends first), or leaves it
  // alone and returns false when the session has ended.
  bool try_submit(Job& job) {
    std::lock_guard lk(jm_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
    // The actor's own thread looks for jobs before it polls again: no wake-up needed.
    if (running_here_ != this) wake();
    return true;
  }
  void request_stop() {
    std::lock_guard lk(jm_);
    stop_requested_ = true;
    wake();
  }
  // Any thread: ends a handshake that takes too long by shutting the socket down. Once the
  // handshake has been handed over (see run), the session is no longer the watchdog's to end.
  void abort_handshake() {
    std::lock_guard lk(fdm_);
    if (handed_over_) return;
    aborted_ = true;
    if (fd_open_) ::shutdown(p_.fd, SHUT_RDWR);
  }
  bool closed() const { return closed_.load(); }
  const SessionParams& params() const { return p_; }

  // The actor's thread: started by start_session, joined by the last handle.
  std::thread thread;

  // The actor thread's body.
  void run(std::shared_ptr<Done<HandshakeFailure, std::string>> hs);

  // Actor thread only (called from jobs).
  void open_channel(std::shared_ptr<Done<void*>> done, std::shared_ptr<ChanShared> sh, std::uint32_t window);
  void enqueue(ChanRec* rec, OutOp op);
  void release(ChanRec* rec);
  void pull(ChanRec* rec);
  void set_window(ChanRec* rec, std::uint32_t window);
  void disconnect(std::shared_ptr<Done<>> done);

 private:
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(efd_, &one, sizeof one);
  }
  HandshakeFailure handshake(std::string& err);
  void loop();
  bool turn_channel(ChanRec& rec);
  bool step_open();
  void keepalive_check();
  void end_session(const std::string& why);
  // ssh_disconnect frees every channel of the session: detach ours first.
  void forget_channels();
  bool session_alive() const {
    if (!s_) return false;
    if (ssh_is_connected(s_) == 0) return false;
    return (ssh_get_status(s_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
  }

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud);
  static void on_eof(ssh_session, ssh_channel, void* ud);
  static void on_close(ssh_session, ssh_channel, void* ud);
  static void on_exit_status(ssh_session, ssh_channel, int status, void* ud);
  static int on_eventfd(socket_t fd, int revents, void* ud);
  void deliver(ChanRec* rec, ChannelMsg msg);
  static void push(ChanShared& sh, ChannelMsg msg, bool end_after);

  static thread_local Actor* running_here_;  // the actor whose thread this is

  SessionParams p_;
  ssh_session s_ = nullptr;
  ssh_event ev_ = nullptr;
  int efd_ = -1;
  ssh_counter_struct sock_counter_{};
  ssh_counter_struct raw_counter_{};

  std::mutex fdm_;
  bool fd_open_ = true;
  bool aborted_ = false;
  bool handed_over_ = false;

  std::mutex jm_;
  std::vector<Job> jobs_;
  bool stopped_ = false;
  bool stop_requested_ = false;
  std::atomic<bool> closed_{false};

  struct OpenOp {
    std::unique_ptr<ChanRec> rec;
    std::shared_ptr<Done<void*>> done;
  };
  std::deque<OpenOp> opens_;
  std::list<std::unique_ptr<ChanRec>> chans_;

  // keepalive
  std::uint64_t last_in_bytes_ = 0;
  std::chrono::steady_clock::time_point last_rx_{};
  std::chrono::steady_clock::time_point last_ka_{};
  int unanswered_ = 0;
  std::chrono::steady_clock::time_point last_key_check_{};
};

}  // namespace quorvel::conn
