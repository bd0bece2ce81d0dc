#include "conn/actor.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <utility>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive

// The event loop below relies on 0.11; ssh_channel_set_window_size is our own addition to it
// (cmake/libssh-patches).
static_assert(LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 11, 0), "libssh 0.11 or newer is required");

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/completion.hpp"
#include "error/app_error.hpp"
#include "util/runtime.hpp"
#include "util/echo_trace.hpp"

namespace quorvel::conn {

KeyPtr& KeyPtr::operator=(KeyPtr&& o) noexcept {
  if (this != &o) {
    if (k) ssh_key_free(k);
    k = std::exchange(o.k, nullptr);
  }
  return *this;
}
KeyPtr::~KeyPtr() {
  if (k) ssh_key_free(k);
}

namespace {

bool is_certificate(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name == nullptr || std::string_view(name).find("-cert-") != std::string_view::npos;
}

}  // namespace

bool HostCheck::accept(ssh_key presented) const {
  if (presented == nullptr || is_certificate(presented)) return false;
  for (const auto& k : expected_)
    if (ssh_key_cmp(k.get(), presented, SSH_KEY_CMP_PUBLIC) == 0) return true;
  return false;
}

void Channel::write_then(const boost::asio::any_io_executor& ex, std::string data,
                         std::function<void(std::exception_ptr)> done) {
  boost::asio::co_spawn(
      ex, [this, data = std::move(data)]() -> awaitable<void> { co_await write(data); },
      [done = std::move(done)](std::exception_ptr e) { done(e); });
}

// --- the algorithm lists --------------------------------------------------------------------

namespace {

// What libssh 0.11.5 implements of the lists below (it offers no query for it).
constexpr const char* kLibsshKnown[] = {
    "curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp521", "diffie-hellman-group18-sha512", "diffie-hellman-group16-sha512",
    "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1",
    "diffie-hellman-group-exchange-sha256", "diffie-hellman-group-exchange-sha1",
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512",
    "rsa-sha2-256", "ssh-rsa", "chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
    "aes128-gcm@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr", "hmac-sha2-512-etm@openssh.com",
    "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512", "hmac-sha2-256", "none", "zlib", "zlib@openssh.com"};

std::string supported_subset(std::initializer_list<const char*> wanted) {
  std::unordered_set<std::string_view> have(std::begin(kLibsshKnown), std::end(kLibsshKnown));
  std::string out;
  for (const char* w : wanted)
    if (have.count(w)) {
      if (!out.empty()) out += ',';
      out += w;
    }
  return out;
}

}  // namespace

const Algorithms& algorithms() {
  static const Algorithms a = [] {
    Algorithms r;
    // libssh adds the client's markers (ext-info-c, kex-strict-c-v00@openssh.com) itself.
    r.kex = supported_subset({"mlkem768x25519-sha256", "curve25519-sha256", "curve25519-sha256@libssh.org",
                              "diffie-hellman-group-exchange-sha256", "diffie-hellman-group18-sha512",
                              "diffie-hellman-group17-sha512", "diffie-hellman-group16-sha512",
                              "diffie-hellman-group15-sha512", "diffie-hellman-group14-sha256"});
    r.hostkeys = supported_subset({"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                   "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa",
                                   "ssh-mldsa44-ed25519", "ssh-mldsa87-p384"});
    r.ciphers = supported_subset({"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes256-ctr",
                                  "aes192-ctr", "aes128-ctr"});
    r.macs = supported_subset({"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com",
                               "hmac-sha2-512", "hmac-sha2-256"});
    r.compression = supported_subset({"none", "zlib", "zlib@openssh.com"});
    if (r.compression.empty()) r.compression = "none";
    return r;
  }();
  return a;
}

// --- completions ------------------------------------------------------------------------------

namespace {

namespace asio = boost::asio;
using detail::Done;
using detail::suspend;

constexpr std::size_t kQueueBound = 1 << 20;   // most bytes of channel data waiting for a reader
constexpr std::size_t kWriteSlice = 32768;     // bytes of one write per turn
// A reader behind a stream of small data messages takes the ones already waiting as one:
// messages under kJoinBelow are joined with those after them, up to kJoinUpTo bytes.
constexpr std::size_t kJoinBelow = 16384;
constexpr std::size_t kJoinUpTo = 65536;

std::string ssh_error_text(ssh_session s, const char* fallback = "session closed") {
  const char* e = s ? ssh_get_error(s) : nullptr;
  if (e == nullptr || *e == 0) return fallback;
  return e;
}

}  // namespace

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
  // Set when the waiter gave up on the answer: the channel's later operations go ahead.
  std::shared_ptr<std::atomic<bool>> abandoned;
  std::shared_ptr<Done<bool>> done;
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

thread_local Actor* Actor::running_here_ = nullptr;

HandshakeFailure Actor::handshake(std::string& err) {
  s_ = ssh_new();
  if (!s_) {
    err = "cannot create an SSH session";
    return HandshakeFailure::Handshake;
  }
  const auto& alg = algorithms();
  int fd = p_.fd;
  int no = 0;
  std::uint64_t rekey_data = 1073741824ull;
  std::uint32_t rekey_time = 3600;
  int rc = 0;
  rc |= ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  rc |= ssh_options_set(s_, SSH_OPTIONS_HOST, "device");
  rc |= ssh_options_set(s_, SSH_OPTIONS_USER, p_.user.c_str());
  rc |= ssh_options_set(s_, SSH_OPTIONS_KEY_EXCHANGE, alg.kex.c_str());
  rc |= ssh_options_set(s_, SSH_OPTIONS_HOSTKEYS, alg.hostkeys.c_str());
  rc |= ssh_options_set(s_, SSH_OPTIONS_CIPHERS_C_S, alg.ciphers.c_str());
  rc |= ssh_options_set(s_, SSH_OPTIONS_CIPHERS_S_C, alg.ciphers.c_str());
  rc |= ssh_options_set(s_, SSH_OPTIONS_HMAC_C_S, alg.macs.c_str());
  rc |= ssh_options_set(s_, SSH_OPTIONS_HMAC_S_C, alg.macs.c_str());
  rc |= ssh_options_set(s_, SSH_OPTIONS_COMPRESSION_C_S, alg.compression.c_str());
  rc |= ssh_options_set(s_, SSH_OPTIONS_COMPRESSION_S_C, alg.compression.c_str());
  rc |= ssh_options_set(s_, SSH_OPTIONS_REKEY_DATA, &rekey_data);
  rc |= ssh_options_set(s_, SSH_OPTIONS_REKEY_TIME, &rekey_time);
  rc |= ssh_options_set(s_, SSH_OPTIONS_FD, &fd);
  if (rc != SSH_OK) {
    err = ssh_error_text(s_, "invalid SSH options");
    return HandshakeFailure::Handshake;
  }
  ssh_set_counters(s_, &sock_counter_, &raw_counter_);
  ssh_set_blocking(s_, 1);

  if (ssh_connect(s_) != SSH_OK) {
    err = ssh_error_text(s_, "connection closed");
    return HandshakeFailure::Handshake;
  }
  ssh_key server = nullptr;
  if (ssh_get_server_publickey(s_, &server) != SSH_OK) {
    err = ssh_error_text(s_, "no host key");
    return HandshakeFailure::Handshake;
  }
  KeyPtr presented(server);
  if (!p_.host_check->accept(presented.get())) return HandshakeFailure::HostKey;

  if (!session_alive()) {
    err = ssh_error_text(s_);
    return HandshakeFailure::LoginSend;
  }
  rc = ssh_userauth_publickey(s_, nullptr, p_.login_key.get());
  p_.login_key = KeyPtr();  // the private key is not kept past the login
  if (rc == SSH_AUTH_SUCCESS) return HandshakeFailure::None;
  err = ssh_error_text(s_, "login refused");
  return HandshakeFailure::LoginRefused;
}

void Actor::run(std::shared_ptr<Done<HandshakeFailure, std::string>> hs) {
  running_here_ = this;
  std::string err;
  HandshakeFailure f = handshake(err);
  {
    // The hand-over: in one step under the lock, either the watchdog got here first (the
    // attempt has failed, whatever the handshake said) or it never will.
    std::lock_guard lk(fdm_);
    if (aborted_) f = HandshakeFailure::Timeout;
    else if (f == HandshakeFailure::None) handed_over_ = true;
  }
  if (f != HandshakeFailure::None) {
    hs->ok(f, err);
    {
      std::lock_guard lk(fdm_);
      fd_open_ = false;
    }
    if (s_) ssh_free(s_);  // closes the socket
    else ::close(p_.fd);
    s_ = nullptr;
    closed_ = true;
    std::vector<Job> jobs;
    {
      std::lock_guard lk(jm_);
      stopped_ = true;
      jobs.swap(jobs_);
    }
    for (auto& j : jobs) j.fail(AppError::ssh("session closed"));
    return;
  }
  ssh_set_blocking(s_, 0);
  ev_ = ssh_event_new();
  ssh_event_add_session(ev_, s_);
  ssh_event_add_fd(ev_, efd_, POLLIN, &Actor::on_eventfd, this);
  last_rx_ = last_ka_ = std::chrono::steady_clock::now();
  last_in_bytes_ = sock_counter_.in_bytes;
  if (p_.after_hand_over) p_.after_hand_over();
  hs->ok(HandshakeFailure::None, {});
  loop();
}

int Actor::on_eventfd(socket_t fd, int, void*) {
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
  return 0;
}

void Actor::loop() {
  bool progressed = true;
  std::string why = "session closed";
  for (;;) {
    {
      std::lock_guard lk(jm_);
      if (!jobs_.empty() || stop_requested_) progressed = true;
    }
    int rc = ssh_event_dopoll(ev_, progressed ? 0 : 1000);
    progressed = false;
    if (rc == SSH_ERROR && !session_alive()) {
      why = ssh_error_text(s_);
      break;
    }
    std::vector<Job> jobs;
    bool stop = false;
    {
      std::lock_guard lk(jm_);
      jobs.swap(jobs_);
      stop = stop_requested_;
    }
    for (auto& j : jobs) j.run(*this);
    if (!jobs.empty()) progressed = true;
    if (stop) {
      why = "session closed";
      break;
    }
    if (!session_alive()) {
      why = ssh_error_text(s_);
      break;
    }
    if (step_open()) progressed = true;
    // One turn of outgoing work per channel; writes wait while libssh's socket buffer is full.
    for (auto& rec : chans_)
      if (turn_channel(*rec)) progressed = true;
    for (auto it = chans_.begin(); it != chans_.end();) {
      if ((*it)->released && (*it)->out.empty()) {
        if ((*it)->ch) {
          ssh_remove_channel_callbacks((*it)->ch, &(*it)->cb);
          ssh_channel_free((*it)->ch);
        }
        it = chans_.erase(it);
      } else {
        ++it;
      }
    }
    keepalive_check();
    if (!session_alive()) {
      why = ssh_error_text(s_);
      break;
    }
  }
  end_session(why);
}

void Actor::keepalive_check() {
  auto now = std::chrono::steady_clock::now();
  // libssh has no host-key callback: a re-key that brought another host key is caught here,
  // within a second, and ends the session.
  if (now - last_key_check_ >= std::chrono::seconds(1)) {
    last_key_check_ = now;
    ssh_key k = nullptr;
    if (ssh_get_server_publickey(s_, &k) == SSH_OK) {
      KeyPtr current(k);
      if (!p_.host_check->accept(current.get())) {
        forget_channels();
        ssh_silent_disconnect(s_);
        return;
      }
    }
  }
  if (sock_counter_.in_bytes != last_in_bytes_) {
    last_in_bytes_ = sock_counter_.in_bytes;
    last_rx_ = now;
    unanswered_ = 0;
  }
  if (now - std::max(last_rx_, last_ka_) < p_.keepalive_interval) return;
  if (unanswered_ >= 3) {
    forget_channels();
    ssh_silent_disconnect(s_);
    return;
  }
  ssh_send_keepalive(s_);
  ++unanswered_;
  last_ka_ = now;
}

void Actor::forget_channels() {
  for (auto& rec : chans_)
    if (rec->ch) {
      ssh_remove_channel_callbacks(rec->ch, &rec->cb);
      rec->ch = nullptr;
    }
  for (auto& o : opens_)
    if (o.rec->ch) {
      ssh_remove_channel_callbacks(o.rec->ch, &o.rec->cb);
      o.rec->ch = nullptr;
    }
}

void Actor::end_session(const std::string& why) {
  closed_ = true;
  std::vector<Job> jobs;
  {
    std::lock_guard lk(jm_);
    stopped_ = true;
    jobs.swap(jobs_);
  }
  AppError gone = AppError::ssh(why.empty() ? "session closed" : why);
  for (auto& j : jobs) j.fail(gone);
  for (auto& o : opens_) o.done->fail(gone);
  opens_.clear();
  for (auto& rec : chans_) {
    for (auto& op : rec->out) op.done->fail(gone);
    rec->out.clear();
    if (rec->sh) push(*rec->sh, ChannelMsg{}, true);
  }
  if (ev_) {
    ssh_event_remove_fd(ev_, efd_);
    ssh_event_remove_session(ev_, s_);
    ssh_event_free(ev_);
    ev_ = nullptr;
  }
  {
    std::lock_guard lk(fdm_);
    fd_open_ = false;
  }
  for (auto& rec : chans_)
    if (rec->ch) ssh_remove_channel_callbacks(rec->ch, &rec->cb);
  chans_.clear();
  ssh_free(s_);  // frees the channels and closes the socket
  s_ = nullptr;
}

// Opening channels: libssh answers SSH_AGAIN until the server confirmed.
void Actor::open_channel(std::shared_ptr<Done<void*>> done, std::shared_ptr<ChanShared> sh, std::uint32_t window) {
  auto rec = std::make_unique<ChanRec>();
  rec->actor = this;
  rec->sh = std::move(sh);
  rec->ch = ssh_channel_new(s_);
  if (!rec->ch) {
    done->fail(AppError::ssh(ssh_error_text(s_, "cannot create a channel")));
    return;
  }
  if (ssh_channel_set_window_size(rec->ch, window) != SSH_OK) {
    done->fail(AppError::ssh(ssh_error_text(s_, "invalid channel window")));
    ssh_channel_free(rec->ch);
    return;
  }
  ssh_callbacks_init(&rec->cb);
  rec->cb.userdata = rec.get();
  rec->cb.channel_data_function = &Actor::on_data;
  rec->cb.channel_eof_function = &Actor::on_eof;
  rec->cb.channel_close_function = &Actor::on_close;
  rec->cb.channel_exit_status_function = &Actor::on_exit_status;
  ssh_set_channel_callbacks(rec->ch, &rec->cb);
  opens_.push_back(OpenOp{std::move(rec), std::move(done)});
}

bool Actor::step_open() {
  bool progressed = false;
  while (!opens_.empty()) {
    auto& op = opens_.front();
    int rc = ssh_channel_open_session(op.rec->ch);
    if (rc == SSH_AGAIN) break;
    progressed = true;
    if (rc == SSH_OK) {
      ChanRec* raw = op.rec.get();
      chans_.push_back(std::move(op.rec));
      op.done->ok(raw);
    } else {
      op.done->fail(AppError::ssh(ssh_error_text(s_, "channel open failed")));
      ssh_remove_channel_callbacks(op.rec->ch, &op.rec->cb);
      ssh_channel_free(op.rec->ch);
    }
    opens_.pop_front();
  }
  return progressed;
}

void Actor::enqueue(ChanRec* rec, OutOp op) {
  if (rec->released || !rec->ch) {
    op.done->fail(AppError::ssh("channel closed"));
    return;
  }
  QUORVEL_ECHO_MARK_IF(traced && op.kind == OutOp::Kind::Write, ActorJob);
  rec->out.push_back(std::move(op));
}

void Actor::release(ChanRec* rec) {
  rec->released = true;
  std::lock_guard lk(rec->sh->m);
  rec->sh->q.clear();
  rec->sh->bytes = 0;
}

// One step of the channel's first outgoing operation. True when something happened.
bool Actor::turn_channel(ChanRec& rec) {
  if (rec.out.empty()) return false;
  OutOp& op = rec.out.front();
  int rc = SSH_OK;
  switch (op.kind) {
    case OutOp::Kind::Pty:
      rc = ssh_channel_request_pty_size(rec.ch, op.text.c_str(), static_cast<int>(op.cols), static_cast<int>(op.rows));
      break;
    case OutOp::Kind::Shell:
      rc = ssh_channel_request_shell(rec.ch);
      break;
    case OutOp::Kind::Exec:
      rc = ssh_channel_request_exec(rec.ch, op.text.c_str());
      break;
    case OutOp::Kind::Subsystem:
      rc = ssh_channel_request_subsystem(rec.ch, op.text.c_str());
      break;
    case OutOp::Kind::WindowChange:
      rc = ssh_channel_change_pty_size(rec.ch, static_cast<int>(op.cols), static_cast<int>(op.rows));
      break;
    case OutOp::Kind::Eof:
      rc = ssh_channel_send_eof(rec.ch);
      break;
    case OutOp::Kind::Close:
      rc = ssh_channel_close(rec.ch);
      break;
    case OutOp::Kind::Write: {
      if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) return false;  // the socket is full
      std::size_t left = op.text.size() - op.offset;
      if (left > 0) {
        if (ssh_channel_is_closed(rec.ch)) {
          rc = SSH_ERROR;
          break;
        }
        int n = ssh_channel_write(rec.ch, op.text.data() + op.offset,
                                  static_cast<uint32_t>(std::min(left, kWriteSlice)));
        if (n < 0) {
          rc = SSH_ERROR;
          break;
        }
        op.offset += static_cast<std::size_t>(n);
        QUORVEL_ECHO_MARK_IF(traced, ChanWrite);
        if (op.offset < op.text.size()) return n > 0;  // more next turn, or wait for the window
      }
      rc = SSH_OK;
      break;
    }
  }
  if (rc == SSH_AGAIN) {
    if (!op.abandoned || !op.abandoned->load()) return false;
    // The request has gone out; libssh takes a late answer for it without us.
    rec.out.pop_front();
    return true;
  }
  if (rc == SSH_OK) {
    op.done->ok(true);
  } else if (op.tolerate_denial && ssh_get_error_code(s_) == SSH_REQUEST_DENIED && session_alive()) {
    op.done->ok(false);
  } else {
    op.done->fail(AppError::ssh(ssh_error_text(s_, "channel request failed")));
  }
  rec.out.pop_front();
  return true;
}

void Actor::disconnect(std::shared_ptr<Done<>> done) {
  if (session_alive()) {
    // libssh sends SSH_MSG_DISCONNECT with reason 11 (by application) and closes the socket.
    ssh_set_blocking(s_, 1);
    forget_channels();
    ssh_disconnect(s_);
  }
  // Ended from now on, before the caller resumes: the loop ends the session's channels next.
  closed_ = true;
  done->ok();
}

// --- incoming messages ---------------------------------------------------------------------------

void Actor::push(ChanShared& sh, ChannelMsg msg, bool end_after) {
  std::shared_ptr<Done<std::optional<ChannelMsg>>> reader;
  std::optional<ChannelMsg> give;
  {
    std::lock_guard lk(sh.m);
    if (sh.ended) return;
    if (!end_after || msg.kind == ChannelMsg::Kind::Close) {
      sh.bytes += msg.data.size();
      sh.q.push_back(std::move(msg));
    }
    if (end_after) sh.ended = true;
    if (sh.reader) {
      reader = std::move(sh.reader);
      if (!sh.q.empty()) {
        give = std::move(sh.q.front());
        sh.bytes -= give->data.size();
        sh.q.pop_front();
      }
    }
  }
  if (reader) reader->ok(std::move(give));
}

int Actor::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
  auto* rec = static_cast<ChanRec*>(ud);
  QUORVEL_ECHO_MARK_IF(rec->actor->traced, OnData);
  if (rec->released) return static_cast<int>(len);
  std::size_t room;
  {
    std::lock_guard lk(rec->sh->m);
    if (rec->sh->ended) return static_cast<int>(len);
    room = rec->sh->bytes >= rec->sh->bound ? 0 : rec->sh->bound - rec->sh->bytes;
  }
  std::size_t n = std::min<std::size_t>(len, room);
  if (n < len) {
    rec->held[is_stderr ? 1 : 0] = true;
    std::lock_guard lk(rec->sh->m);
    rec->sh->throttled = true;
  }
  if (n > 0) {
    ChannelMsg m;
    m.kind = is_stderr ? ChannelMsg::Kind::ExtendedData : ChannelMsg::Kind::Data;
    m.data.assign(static_cast<const char*>(data), n);
    push(*rec->sh, std::move(m), false);
  }
  return static_cast<int>(n);
}

void Actor::deliver(ChanRec* rec, ChannelMsg msg) {
  if (rec->released) return;
  if (rec->held[0] || rec->held[1]) {
    rec->deferred.push_back(std::move(msg));
    return;
  }
  bool end = msg.kind == ChannelMsg::Kind::Close;
  push(*rec->sh, std::move(msg), end);
}

void Actor::on_eof(ssh_session, ssh_channel, void* ud) {
  auto* rec = static_cast<ChanRec*>(ud);
  rec->actor->deliver(rec, ChannelMsg{ChannelMsg::Kind::Eof, {}, 0});
}
void Actor::on_close(ssh_session, ssh_channel, void* ud) {
  auto* rec = static_cast<ChanRec*>(ud);
  rec->actor->deliver(rec, ChannelMsg{ChannelMsg::Kind::Close, {}, 0});
}
void Actor::on_exit_status(ssh_session, ssh_channel, int status, void* ud) {
  auto* rec = static_cast<ChanRec*>(ud);
  rec->actor->deliver(rec, ChannelMsg{ChannelMsg::Kind::ExitStatus, {}, static_cast<std::uint32_t>(status)});
}

// The reader made room: take what libssh held back, then the messages that waited behind it.
void Actor::pull(ChanRec* rec) {
  {
    std::lock_guard lk(rec->sh->m);
    rec->sh->pull_requested = false;
  }
  if (rec->released || !rec->ch) return;
  char buf[kWriteSlice];
  for (int stream = 0; stream < 2; ++stream) {
    while (rec->held[stream]) {
      std::size_t room;
      {
        std::lock_guard lk(rec->sh->m);
        room = rec->sh->bytes >= rec->sh->bound ? 0 : rec->sh->bound - rec->sh->bytes;
      }
      if (room == 0) return;  // still full: the next drain asks again
      auto want = static_cast<uint32_t>(std::min(room, sizeof buf));
      int n = ssh_channel_read_nonblocking(rec->ch, buf, want, stream);
      if (n > 0) {
        ChannelMsg m;
        m.kind = stream ? ChannelMsg::Kind::ExtendedData : ChannelMsg::Kind::Data;
        m.data.assign(buf, static_cast<std::size_t>(n));
        push(*rec->sh, std::move(m), false);
      }
      if (n < static_cast<int>(want)) rec->held[stream] = false;
    }
  }
  {
    std::lock_guard lk(rec->sh->m);
    rec->sh->throttled = false;
  }
  auto deferred = std::move(rec->deferred);
  rec->deferred.clear();
  for (auto& m : deferred) deliver(rec, std::move(m));
}

void Actor::set_window(ChanRec* rec, std::uint32_t window) {
  if (rec->released || !rec->ch || ssh_channel_set_window_size(rec->ch, window) != SSH_OK) return;
  {
    std::lock_guard lk(rec->sh->m);
    rec->sh->bound = std::min<std::size_t>(window, kQueueBound);
  }
  if (rec->held[0] || rec->held[1]) pull(rec);  // a larger queue has room for what libssh holds
}

// --- the coroutine side ----------------------------------------------------------------------

namespace {

// Runs work on the actor's thread while the session lasts (between two polls, like any job),
// and on `inner` once the session has ended. The work belongs to the context of `inner`: once
// that context has shut down it runs nowhere (like a completion posted to it, see Done), and
// its shutdown waits for a piece that is running on the actor.
class ActorExecutor {
 public:
  ActorExecutor(std::shared_ptr<Actor> actor, asio::any_io_executor inner)
      : actor_(std::move(actor)), inner_(std::move(inner)), live_(detail::liveness_of(inner_)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  ActorExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F f) const {
    auto fn = std::make_shared<std::decay_t<F>>(std::move(f));
    auto live = live_;
    Actor::Job job{[fn, live](Actor&) {
                     // Work of a context that is gone can be neither run nor destroyed (its
                     // destruction would be posted there): leave it be.
                     if (!detail::run_while_open(*live, [&] { (*fn)(); })) new auto(fn);
                   },
                   // The session ended before the job ran (on the actor's thread).
                   [fn, live, inner = inner_](const AppError&) {
                     std::lock_guard lk(live->m);
                     if (live->open) asio::post(inner, [fn] { (*fn)(); });
                     else new auto(fn);
                   }};
    // Ended already: the caller posts as it would to `inner` (a completion does so under the
    // context's liveness lock, which the path above takes).
    if (!actor_->try_submit(job)) asio::post(inner_, [fn] { (*fn)(); });
  }

  bool operator==(const ActorExecutor& o) const noexcept { return actor_ == o.actor_ && inner_ == o.inner_; }
  bool operator!=(const ActorExecutor& o) const noexcept { return !(*this == o); }

 private:
  std::shared_ptr<Actor> actor_;
  asio::any_io_executor inner_;
  std::shared_ptr<detail::Liveness::State> live_;
};

// Keeps the actor alive; the last one going ends the session.
struct Core {
  explicit Core(std::shared_ptr<Actor> a) : actor(std::move(a)) {}
  // Stops the actor and waits for its thread (quick: the loop wakes on the stop, and a
  // handshake in progress fails as soon as its socket is shut down). Waiting keeps the
  // actor's last completions from outliving the runtime that they are posted to.
  ~Core() {
    actor->request_stop();
    actor->abort_handshake();
    if (!actor->thread.joinable()) return;
    if (actor->thread.get_id() == std::this_thread::get_id())
      actor->thread.detach();
    else
      actor->thread.join();
  }
  std::shared_ptr<Actor> actor;
};

class ChannelImpl : public Channel {
 public:
  ChannelImpl(std::shared_ptr<Core> core, ChanRec* rec, std::shared_ptr<ChanShared> sh)
      : core_(std::move(core)), rec_(rec), sh_(std::move(sh)) {}
  ~ChannelImpl() override {
    ChanRec* rec = rec_;
    core_->actor->submit({[rec](Actor& a) { a.release(rec); }, [](const AppError&) {}});
  }

  awaitable<void> request_pty(const std::string& term, std::uint32_t cols, std::uint32_t rows) override {
    OutOp op(OutOp::Kind::Pty);
    op.text = term;
    op.cols = cols;
    op.rows = rows;
    co_await run(std::move(op));
  }
  awaitable<void> request_shell() override { {
    OutOp op(OutOp::Kind::Shell);
    co_await run(std::move(op));
  } }
  awaitable<void> request_exec(const std::string& command) override {
    OutOp op(OutOp::Kind::Exec);
    op.text = command;
    co_await run(std::move(op));
  }
  awaitable<void> request_subsystem(const std::string& name) override {
    OutOp op(OutOp::Kind::Subsystem);
    op.text = name;
    co_await run(std::move(op));
  }
  awaitable<void> window_change(std::uint32_t cols, std::uint32_t rows) override {
    OutOp op(OutOp::Kind::WindowChange);
    op.cols = cols;
    op.rows = rows;
    co_await run(std::move(op));
  }
  void set_receive_window(std::uint32_t window) override {
    ChanRec* rec = rec_;
    window = std::max(window, kLeastWindow);
    core_->actor->submit({[rec, window](Actor& a) { a.set_window(rec, window); }, [](const AppError&) {}});
  }
  awaitable<void> write(std::string_view data) override {
    if (data.empty()) co_return;
    OutOp op(OutOp::Kind::Write);
    op.text.assign(data);
    co_await run(std::move(op));
  }
  void write_then(const asio::any_io_executor& ex, std::string data,
                  std::function<void(std::exception_ptr)> done) override {
    if (data.empty()) {
      asio::post(ex, [done = std::move(done)] { done(nullptr); });
      return;
    }
    auto op = std::make_shared<OutOp>(OutOp::Kind::Write);
    op->text = std::move(data);
    auto finished = std::make_shared<Done<bool>>(
        asio::bind_executor(ex, [done = std::move(done)](std::exception_ptr e, bool) { done(e); }));
    op->done = finished;
    ChanRec* rec = rec_;
    core_->actor->submit({[rec, op](Actor& a) { a.enqueue(rec, std::move(*op)); },
                          [finished](const AppError& e) { finished->fail(e); }});
  }
  awaitable<void> send_eof() override { {
    OutOp op(OutOp::Kind::Eof);
    co_await run(std::move(op));
  } }
  awaitable<void> close() override { {
    OutOp op(OutOp::Kind::Close);
    co_await run(std::move(op));
  } }

  asio::any_io_executor reader_executor(const asio::any_io_executor& fallback) override {
    return ActorExecutor(core_->actor, fallback);
  }

  awaitable<std::optional<ChannelMsg>> read() override {
    std::optional<ChannelMsg> got;
    bool ask_pull = false;
    {
      std::lock_guard lk(sh_->m);
      if (!sh_->q.empty()) {
        got = std::move(sh_->q.front());
        sh_->q.pop_front();
        join_waiting_locked(*got);
        sh_->bytes -= got->data.size();
        ask_pull = take_pull_locked();
      } else if (sh_->ended) {
        co_return std::nullopt;
      }
    }
    if (got) {
      if (ask_pull) request_pull();
      co_return got;
    }
    auto sh = sh_;
    got = co_await wait_message(sh);
    // A cancelled wait (a time-out raced against it) leaves the reader slot; clear it.
    {
      std::lock_guard lk(sh_->m);
      ask_pull = take_pull_locked();
    }
    if (ask_pull) request_pull();
    co_return got;
  }

  // Parks the reader until a message or the end arrives. Cancellable: a cancelled wait ends
  // with operation_aborted and takes nothing from the queue.
  static awaitable<std::optional<ChannelMsg>> wait_message(std::shared_ptr<ChanShared> sh) {
    using Sig = void(std::exception_ptr, std::optional<ChannelMsg>);
    return asio::async_initiate<const asio::use_awaitable_t<>&, Sig>(
        [sh](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto done = std::make_shared<Done<std::optional<ChannelMsg>>>(std::move(handler));
          if (slot.is_connected()) {
            slot.assign([sh, done](asio::cancellation_type) {
              {
                std::lock_guard lk(sh->m);
                if (sh->reader == done) sh->reader.reset();
              }
              done->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                           std::nullopt);
            });
          }
          park(sh, done);
        },
        asio::use_awaitable);
  }
  static void park(const std::shared_ptr<ChanShared>& sh, std::shared_ptr<Done<std::optional<ChannelMsg>>> done) {
      std::optional<ChannelMsg> now;
      bool immediate = false;
      {
        std::lock_guard lk(sh->m);
        if (!sh->q.empty()) {
          now = std::move(sh->q.front());
          sh->q.pop_front();
          sh->bytes -= now->data.size();
          immediate = true;
        } else if (sh->ended) {
          immediate = true;
        } else {
          sh->reader = done;
        }
      }
      if (immediate) done->ok(std::move(now));
  }

  awaitable<bool> exec_answered(const std::string& command) override {
    auto op = std::make_shared<OutOp>(OutOp::Kind::Exec);
    op->text = command;
    op->tolerate_denial = true;
    op->abandoned = std::make_shared<std::atomic<bool>>(false);
    auto core = core_;
    ChanRec* rec = rec_;
    using Sig = void(std::exception_ptr, bool);
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, Sig>(
        [core, rec, op](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto done = std::make_shared<Done<bool>>(std::move(handler));
          if (slot.is_connected()) {
            slot.assign([done, abandoned = op->abandoned](asio::cancellation_type) {
              abandoned->store(true);
              done->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                           false);
            });
          }
          op->done = done;
          core->actor->submit({[rec, op](Actor& a) { a.enqueue(rec, std::move(*op)); },
                               [done](const AppError& e) { done->fail(e); }});
        },
        asio::use_awaitable);
    co_return co_await std::move(waiting);
  }

 private:
  // Appends the data messages of the same stream that wait behind the small one `m`.
  void join_waiting_locked(ChannelMsg& m) {
    using Kind = ChannelMsg::Kind;
    if (m.kind != Kind::Data && m.kind != Kind::ExtendedData) return;
    while (m.data.size() < kJoinBelow && !sh_->q.empty() && sh_->q.front().kind == m.kind &&
           m.data.size() + sh_->q.front().data.size() <= kJoinUpTo) {
      m.data += sh_->q.front().data;
      sh_->q.pop_front();
    }
  }
  bool take_pull_locked() {
    if (sh_->throttled && !sh_->pull_requested && sh_->bytes <= sh_->bound / 2) {
      sh_->pull_requested = true;
      return true;
    }
    return false;
  }
  void request_pull() {
    ChanRec* rec = rec_;
    core_->actor->submit({[rec](Actor& a) { a.pull(rec); }, [](const AppError&) {}});
  }
  awaitable<bool> run(OutOp op) {
    auto core = core_;
    ChanRec* rec = rec_;
    auto shared_op = std::make_shared<OutOp>(std::move(op));
    auto start = [core, rec, shared_op](auto done) {
      shared_op->done = done;
      core->actor->submit({[rec, shared_op](Actor& a) { a.enqueue(rec, std::move(*shared_op)); },
                           [done](const AppError& e) { done->fail(e); }});
    };
    // Built apart from the co_await: GCC 12 mishandles non-trivial temporaries inside it.
    auto waiting = suspend<bool>(std::move(start));
    co_return co_await std::move(waiting);
  }

  std::shared_ptr<Core> core_;
  ChanRec* rec_;
  std::shared_ptr<ChanShared> sh_;
};

class SessionImpl : public Session {
 public:
  explicit SessionImpl(std::shared_ptr<Core> core, std::chrono::system_clock::time_point expires)
      : core_(std::move(core)), expires_(expires) {}

  awaitable<std::shared_ptr<Channel>> open_channel(std::uint32_t window) override {
    window = std::max(window, kLeastWindow);
    auto core = core_;
    auto sh = std::make_shared<ChanShared>(std::min<std::size_t>(window, kQueueBound));
    auto start = [core, sh, window](auto done) {
      core->actor->submit({[done, sh, window](Actor& a) { a.open_channel(done, sh, window); },
                           [done](const AppError& e) { done->fail(e); }});
    };
    auto waiting = suspend<void*>(std::move(start));
    void* rec = co_await std::move(waiting);
    co_return std::make_shared<ChannelImpl>(core_, static_cast<ChanRec*>(rec), sh);
  }
  awaitable<void> disconnect() override {
    auto core = core_;
    try {
      auto start = [core](auto done) {
        core->actor->submit({[done](Actor& a) { a.disconnect(done); }, [done](const AppError&) { done->ok(); }});
      };
      auto waiting = suspend<>(std::move(start));
      co_await std::move(waiting);
    } catch (const AppError&) {
    }
  }
  bool is_closed() const override { return core_->actor->closed(); }
  std::chrono::system_clock::time_point expires() const override { return expires_; }
  bool needs_password_change() const override { return needs_; }
  void set_needs_password_change(bool v) override { needs_ = v; }

 private:
  std::shared_ptr<Core> core_;
  std::chrono::system_clock::time_point expires_;
  bool needs_ = false;
};

}  // namespace

awaitable<std::shared_ptr<Session>> start_session(SessionParams params) {
  auto limit = params.handshake_limit;
  auto expires = params.expires;
  auto actor = std::make_shared<Actor>(std::move(params));
  auto core = std::make_shared<Core>(actor);

  // A watchdog ends a handshake or login that outlasts the limit.
  asio::steady_timer watchdog(co_await asio::this_coro::executor, limit);
  watchdog.async_wait([actor](const boost::system::error_code& ec) {
    if (!ec) actor->abort_handshake();
  });
  auto start = [actor](auto done) {
    actor->thread = std::thread([actor, done] {
      pthread_setname_np(pthread_self(), "ssh-session");  // for top -H and perf
      actor->run(done);
    });
  };
  auto waiting = suspend<HandshakeFailure, std::string>(std::move(start));
  auto [failure, err] = co_await std::move(waiting);
  watchdog.cancel();
  switch (failure) {
    case HandshakeFailure::None:
      break;
    case HandshakeFailure::HostKey:
      throw AppError::msg("这台 Mac 的主机密钥与平台记录的不一致，已中止连接");
    case HandshakeFailure::Handshake:
      throw AppError::msg("SSH 连接失败：" + err);
    case HandshakeFailure::Timeout:
      throw AppError::msg("SSH 连接失败：timed out after " + std::to_string(limit.count()) + " seconds");
    case HandshakeFailure::LoginRefused:
      throw AppError::msg("Mac 未接受登录证书（设备的桌面应用访问可能正在开通或已收回）");
    case HandshakeFailure::LoginSend:
      throw AppError::ssh(err);
  }
  co_return std::make_shared<SessionImpl>(core, expires);
}

}  // namespace quorvel::conn
