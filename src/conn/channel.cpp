// The coroutine side of a connection: channels and the session handle, which hand their work to
// the actor's thread as jobs and wait for its completions.
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conn/actor_impl.hpp"
#include "util/runtime.hpp"

namespace quorvel::conn {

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

// Writes sent (Channel::send) and not yet taken by the actor. Small ones travel as one write;
// a large one (an upload's data) as a write of its own, without a copy.
struct Outbox {
  static constexpr std::size_t kJoinUpTo = 64 * 1024;
  using Failed = std::function<void(const AppError&)>;
  std::mutex m;
  std::vector<std::string> pieces;
  std::vector<Failed> failed;

  std::pair<std::vector<std::string>, std::vector<Failed>> take() {
    std::lock_guard lk(m);
    return {std::exchange(pieces, {}), std::exchange(failed, {})};
  }
  // On the actor's thread.
  void hand_to(Actor& a, ChanRec* rec) {
    auto [taken, fs] = take();
    if (taken.empty()) return;
    // Every write of the batch reports a failure to every sender of it, once.
    std::shared_ptr<std::vector<Failed>> shared;
    if (!fs.empty()) shared = std::make_shared<std::vector<Failed>>(std::move(fs));
    auto report = [shared](const AppError& e) {
      if (!shared) return;
      for (auto& f : std::exchange(*shared, {})) f(e);
    };
    std::optional<OutOp> op;
    auto flush = [&] {
      if (!op) return;
      op->failed = report;
      a.enqueue(rec, std::move(*op));
      op.reset();
    };
    for (auto& piece : taken) {
      if (op && op->text.size() + piece.size() <= kJoinUpTo) {
        op->text += piece;
        continue;
      }
      flush();
      op.emplace(OutOp::Kind::Write);
      op->text = std::move(piece);
    }
    flush();
  }
  void fail(const AppError& e) {
    for (auto& f : take().second) f(e);
  }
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
    op.early = true;
    co_await run(std::move(op));
  }
  awaitable<void> request_shell() override { {
    OutOp op(OutOp::Kind::Shell);
    op.early = true;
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
  bool send(std::string& data, std::function<void(const AppError&)>& failed) override {
    if (data.empty()) return true;
    bool first;
    {
      std::lock_guard lk(outbox_->m);
      first = outbox_->pieces.empty();
      outbox_->pieces.push_back(std::move(data));
      if (failed) outbox_->failed.push_back(std::move(failed));
    }
    // Whatever is sent before the actor takes this job goes with it.
    if (first) {
      ChanRec* rec = rec_;
      auto box = outbox_;
      core_->actor->submit({[rec, box](Actor& a) { box->hand_to(a, rec); },
                            [box](const AppError& e) { box->fail(e); }});
    }
    return true;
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
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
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
