/*
 * Drives one SSH session: run makes the blocking handshake, reports its outcome, and on success
 * enters loop, which polls libssh, runs queued jobs, advances channel opens and outgoing
 * operations, and checks that the peer is alive. Incoming data travels from libssh's callbacks
 * into a bounded queue per channel, and what does not fit stays in libssh until pull fetches it.
 * Jobs are guarded by jm_, the descriptor's state by fdm_ and each reader queue by its own mutex.
 * The session, chans_ and opens_ have no lock, so other threads must reach them through jobs. When
 * the loop ends, end_session fails what still waits and frees the session.
 */
#include "conn/actor_impl.hpp"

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

#include "error/app_error.hpp"
#include "util/runtime.hpp"
#include "util/echo_trace.hpp"

namespace quorvel::conn {

// The source is left null, so each key is freed once. Without the self check, a self-move would
// free the key and then keep the dangling pointer.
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

// Certificate types carry "-cert-" in their name, as in "ssh-ed25519-cert-v01". A type without a
// name counts as a certificate too, so accept refuses it.
bool is_certificate(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name == nullptr || std::string_view(name).find("-cert-") != std::string_view::npos;
}

}  // namespace

// Only the public parts are compared, and one match is enough. An empty expected_ accepts no key.
bool HostCheck::accept(ssh_key presented) const {
  if (presented == nullptr || is_certificate(presented)) return false;
  for (const auto& k : expected_)
    if (ssh_key_cmp(k.get(), presented, SSH_KEY_CMP_PUBLIC) == 0) return true;
  return false;
}

// The data moves into the coroutine's function object, which co_spawn keeps until the write is
// over, so the caller's string may go away at once. The channel itself is held by a bare pointer
// and must outlive the write. done gets a null exception_ptr on success.
void Channel::write_then(const boost::asio::any_io_executor& ex, std::string data,
                         std::function<void(std::exception_ptr)> done) {
  boost::asio::co_spawn(
      ex, [this, data = std::move(data)]() -> awaitable<void> { co_await write(data); },
      [done = std::move(done)](std::exception_ptr e) { done(e); });
}

// --- the actor's loop ---------------------------------------------------------------------------

thread_local Actor* Actor::running_here_ = nullptr;

// On failure s_ is left as it is, and run frees it. err stays empty for HostKey, which needs no
// text beyond the code.
HandshakeFailure Actor::handshake(std::string& err) {
  s_ = ssh_new();
  if (!s_) {
    err = "cannot create an SSH session";
    return HandshakeFailure::Handshake;
  }
  const auto& alg = algorithms();
  int fd = p_.fd;
  int no = 0;
  // 2^30 bytes, 1 GiB: new keys are negotiated after that much data or after 3600 seconds.
  std::uint64_t rekey_data = 1073741824ull;
  std::uint32_t rekey_time = 3600;
  // SSH_OK is 0, so or-ing the results keeps a trace of any failure and one check after the last
  // option is enough.
  int rc = 0;
  // Keeps libssh from reading the user's and the system's SSH configuration files, whose settings
  // could otherwise mix with the ones made here.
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
  // With a descriptor set, ssh_connect talks over this connected socket and opens none itself, so
  // the host name "device" is never resolved.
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
  // Checked before the login, so nothing is signed with the login key for a host whose key is not
  // expected.
  if (!p_.host_check->accept(presented.get())) return HandshakeFailure::HostKey;

  // A session that died after the key exchange is reported apart from a login the server refused.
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

// hs is answered exactly once, through ok in both cases: a failed handshake is a value here, not
// an exception.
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
      // Cleared under the lock before the socket closes, so code that checks it under fdm_ cannot
      // act on a descriptor number the system has already given to something else.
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
      // Set in the same locked step as the swap, so no job can slip in between. The jobs fail
      // after the lock is released, because their handlers may want jm_ themselves.
      stopped_ = true;
      jobs.swap(jobs_);
    }
    for (auto& j : jobs) j.fail(AppError::ssh("session closed"));
    return;
  }
  // From here on a request that has to wait returns SSH_AGAIN instead of stalling every other
  // channel.
  ssh_set_blocking(s_, 0);
  ev_ = ssh_event_new();
  ssh_event_add_session(ev_, s_);
  // Puts the eventfd in the same poll as the socket, so a write to it ends the loop's wait early.
  ssh_event_add_fd(ev_, efd_, POLLIN, &Actor::on_eventfd, this);
  // The count starts after the handshake: its duration is not taken for silence, nor its bytes for
  // fresh traffic.
  last_rx_ = last_ka_ = std::chrono::steady_clock::now();
  last_in_bytes_ = sock_counter_.in_bytes;
  if (p_.after_hand_over) p_.after_hand_over();
  hs->ok(HandshakeFailure::None, {});
  loop();
}

// Reading resets the eventfd's counter. Left unread, it would stay readable and every poll would
// return at once. The value does not matter, since loop takes the jobs from jobs_.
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
      // Work that arrived since the last pass must not wait out the poll below.
      if (!jobs_.empty() || stop_requested_) progressed = true;
    }
    // After a pass that achieved something, only look at the socket; otherwise sleep for up to a
    // second. That limit also makes keepalive_check run about once a second on an idle session.
    int rc = ssh_event_dopoll(ev_, progressed ? 0 : 1000);
    progressed = false;
    // A poll error alone does not end the loop, only one that comes with a dead session.
    if (rc == SSH_ERROR && !session_alive()) {
      why = ssh_error_text(s_);
      break;
    }
    // Jobs run outside jm_, so a job may queue another one without deadlock; that one runs in the
    // next pass.
    std::vector<Job> jobs;
    bool stop = false;
    {
      std::lock_guard lk(jm_);
      jobs.swap(jobs_);
      stop = stop_requested_;
    }
    for (auto& j : jobs) j.run(*this);
    if (!jobs.empty()) progressed = true;
    // Comes after the jobs, so those queued before the stop request still run. Operations they
    // merely put on a channel are failed by end_session.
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
      // A released channel stays until its queued operations are done, so a last write or close
      // still goes out.
      if ((*it)->released && (*it)->out.empty()) {
        if ((*it)->ch) {
          // The callback table lives inside the record that the erase below destroys, so libssh
          // has to let go of it first.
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
    // Stored before the check, so the key is fetched at most once a second however busy the loop
    // is.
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
  // Any incoming byte proves that the peer is alive, not just the answer to a keepalive.
  if (sock_counter_.in_bytes != last_in_bytes_) {
    last_in_bytes_ = sock_counter_.in_bytes;
    last_rx_ = now;
    unanswered_ = 0;
  }
  // With an interval of 20 seconds and silence from 0 on, keepalives go out at about 20, 40 and
  // 60, and at 80 the third is still unanswered, so the session is dropped.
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

// Must run before a disconnect, in which libssh frees the session's channels: a handle kept here
// would dangle when end_session comes to it. The records stay, so their waiters can still be
// failed, and the null handle makes enqueue, pull and set_window back off.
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
  // Waiting operations get the error. Readers instead find their queue ended, after whatever it
  // already holds.
  for (auto& rec : chans_) {
    for (auto& op : rec->out) op.fail(gone);
    rec->out.clear();
    if (rec->sh) push(*rec->sh, ChannelMsg{}, true);
  }
  if (ev_) {
    // The event refers to the session and its socket, so it is taken apart before ssh_free.
    ssh_event_remove_fd(ev_, efd_);
    ssh_event_remove_session(ev_, s_);
    ssh_event_free(ev_);
    ev_ = nullptr;
  }
  {
    std::lock_guard lk(fdm_);
    fd_open_ = false;
  }
  // Detached before chans_.clear() destroys the callback tables, so ssh_free cannot call into
  // freed records.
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
  // The callbacks find their record through this pointer. The record is on the heap and only its
  // unique_ptr moves from opens_ to chans_, so the address stays valid.
  rec->cb.userdata = rec.get();
  rec->cb.channel_data_function = &Actor::on_data;
  rec->cb.channel_eof_function = &Actor::on_eof;
  rec->cb.channel_close_function = &Actor::on_close;
  rec->cb.channel_exit_status_function = &Actor::on_exit_status;
  ssh_set_channel_callbacks(rec->ch, &rec->cb);
  // Nothing has been sent yet; step_open makes the request and answers done.
  opens_.push_back(OpenOp{std::move(rec), std::move(done)});
}

// Opens go strictly in order: while the first waits for the server, those behind it wait as well.
bool Actor::step_open() {
  bool progressed = false;
  while (!opens_.empty()) {
    auto& op = opens_.front();
    int rc = ssh_channel_open_session(op.rec->ch);
    if (rc == SSH_AGAIN) break;
    progressed = true;
    if (rc == SSH_OK) {
      // Taken before the move, which leaves op.rec null. The record is in chans_ before the waiter
      // gets its pointer, so jobs that use it find it in place.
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
    op.fail(AppError::ssh("channel closed"));
    return;
  }
  QUORVEL_ECHO_MARK_IF(traced && op.kind == OutOp::Kind::Write, ActorJob);
  // The waiter hears of success before anything is sent. turn_channel therefore must not answer an
  // early operation again, and its later failure shows only on the reading side.
  if (op.early) op.done->ok(true);
  rec->out.push_back(std::move(op));
}

// Frees nothing, since operations may still be queued; loop removes the record once they are done.
// Unread messages are dropped, and bytes is reset with them because it must equal the data held in
// q.
void Actor::release(ChanRec* rec) {
  rec->released = true;
  std::lock_guard lk(rec->sh->m);
  rec->sh->q.clear();
  rec->sh->bytes = 0;
}

// One step of the channel's first outgoing operation. True when something happened.
bool Actor::turn_channel(ChanRec& rec) {
  if (rec.out.empty()) return false;
  // The operation stays at the front until it is finished. After SSH_AGAIN the next turn repeats
  // the same libssh call, which carries on with the pending request.
  OutOp& op = rec.out.front();
  int rc = SSH_OK;
  switch (op.kind) {
    case OutOp::Kind::Pty: {
      // An empty mode list (TTY_OP_END alone): the device's own defaults, never the modes of
      // whatever terminal this process happens to run in.
      static const unsigned char kNoModes[] = {0};
      rc = ssh_channel_request_pty_size_modes(rec.ch, op.text.c_str(), static_cast<int>(op.cols),
                                              static_cast<int>(op.rows), kNoModes, sizeof kNoModes);
      break;
    }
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
      // At most kWriteSlice bytes go out per turn, so a long write cannot starve the other
      // channels. If libssh takes 60 of 100 bytes, offset becomes 60 and the next turn offers the
      // other 40. If it takes none, the result is false and the loop may sleep. An empty write
      // succeeds at once.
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
    // Without a waiter to give up, the request keeps its place and blocks the operations behind it
    // until the answer comes.
    if (!op.abandoned || !op.abandoned->load()) return false;
    // The request has gone out; libssh takes a late answer for it without us.
    rec.out.pop_front();
    return true;
  }
  // Tells a server that said no to this one request from a session or channel that broke.
  const bool denied = rc != SSH_OK && ssh_get_error_code(s_) == SSH_REQUEST_DENIED && session_alive();
  if (op.early) {
    // The waiter went on when the request was queued. A refused pseudo-terminal leaves a
    // session without one (the shell still starts); a refused shell leaves nothing to talk to,
    // so the channel ends and its reader sees the close. Any other failure is the session's
    // end, which the reader sees as well.
    if (denied && op.kind == OutOp::Kind::Shell && !ssh_channel_is_closed(rec.ch)) ssh_channel_close(rec.ch);
  } else if (rc == SSH_OK) {
    op.ok(true);
  } else if (op.tolerate_denial && denied) {
    // Here a refusal is an ordinary answer, false, and not an error.
    op.ok(false);
  } else {
    op.fail(AppError::ssh(ssh_error_text(s_, "channel request failed")));
  }
  // op refers to the front element, so it must not be used after this.
  rec.out.pop_front();
  return true;
}

void Actor::disconnect(std::shared_ptr<Done<>> done) {
  // On a session that is already dead there is nothing to send, and the caller still gets success.
  if (session_alive()) {
    // libssh sends SSH_MSG_DISCONNECT with reason 11 (by application), the text set here, and
    // closes the socket. The text can fail only for want of memory: the message goes all the same
    // (with libssh's own description).
    ssh_set_blocking(s_, 1);
    forget_channels();
    ssh_session_set_disconnect_text(s_, "", "zh");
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
    // The first end is final: later data, or a second end from end_session, changes nothing.
    if (sh.ended) return;
    // An ending push queues its message only if that is a Close; any other kind merely marks the
    // end.
    if (!end_after || msg.kind == ChannelMsg::Kind::Close) {
      sh.bytes += msg.data.size();
      sh.q.push_back(std::move(msg));
    }
    if (end_after) sh.ended = true;
    if (sh.reader) {
      reader = std::move(sh.reader);
      // The reader gets the oldest message. The queue can be empty only when the push just marked
      // the end, and then the reader gets nothing, which tells it that no more will come.
      if (!sh.q.empty()) {
        give = std::move(sh.q.front());
        sh.bytes -= give->data.size();
        sh.q.pop_front();
      }
    }
  }
  // Answered after the lock is released, because the resumed reader may take sh.m itself.
  if (reader) reader->ok(std::move(give));
}

// The return value tells libssh how much was consumed; it keeps the rest in the channel's buffer.
// With a bound of 1000, 900 bytes queued and 300 arriving, room is 100: 100 are queued, the stream
// is marked held and 200 stay behind.
int Actor::on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* ud) {
  auto* rec = static_cast<ChanRec*>(ud);
  QUORVEL_ECHO_MARK_IF(rec->actor->traced, OnData);
  // Claims all of the data, so that libssh does not pile up input nobody will read.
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
    // Set before the push below, so a reader woken by it already sees that data is held back.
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
  // While libssh still holds data of either stream, an end of file, exit status or close must not
  // overtake it. pull delivers these messages once both streams are empty.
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
    // Cleared before any data is taken, so a drain that happens meanwhile can ask for another
    // pull.
    rec->sh->pull_requested = false;
  }
  if (rec->released || !rec->ch) return;
  char buf[kWriteSlice];
  // Stream 0 is standard output and 1 standard error, matching the indexes of held.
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
      // A short read means that libssh has no more for this stream: 200 of 500 wanted ends it,
      // while a full 500 goes round again. Errors and end of file are negative and end it too.
      if (n < static_cast<int>(want)) rec->held[stream] = false;
    }
  }
  {
    std::lock_guard lk(rec->sh->m);
    // Reached only when both streams are drained; the early return above leaves throttled and the
    // deferred messages in place.
    rec->sh->throttled = false;
  }
  // Moved to a local list because deliver may append to rec->deferred, which would invalidate the
  // iteration.
  auto deferred = std::move(rec->deferred);
  rec->deferred.clear();
  for (auto& m : deferred) deliver(rec, std::move(m));
}

// When libssh refuses the window, the queue's bound stays as it was. However large the window, the
// bound does not exceed kQueueBound.
void Actor::set_window(ChanRec* rec, std::uint32_t window) {
  if (rec->released || !rec->ch || ssh_channel_set_window_size(rec->ch, window) != SSH_OK) return;
  {
    std::lock_guard lk(rec->sh->m);
    rec->sh->bound = std::min<std::size_t>(window, kQueueBound);
  }
  if (rec->held[0] || rec->held[1]) pull(rec);  // a larger queue has room for what libssh holds
}

}  // namespace quorvel::conn
