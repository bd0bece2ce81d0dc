// Completions handed from a thread of our own (a session's actor, the tunnel loop) back to the
// coroutine that waits for them, on that coroutine's executor.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/app_error.hpp"

namespace quorvel::conn::detail {

namespace asio = boost::asio;

// Whether an execution context still takes completions. A session can outlive the runtime of
// the coroutines that wait on it (a reader parked when the runtime was torn down keeps its
// channel alive); once that runtime's context shuts down, completions for it are dropped
// instead of being posted to a context that is about to be freed.
class Liveness : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  struct State {
    std::mutex m;
    std::condition_variable left;
    bool open = true;
    int running = 0;  // work of this context's running on a thread of ours (see run_while_open)
  };
  explicit Liveness(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  std::shared_ptr<State> state = std::make_shared<State>();

 private:
  void shutdown() override {
    std::unique_lock lk(state->m);
    state->open = false;
    state->left.wait(lk, [&] { return state->running == 0; });
  }
};

// Runs `f`, work that belongs to the context of `live` but runs on another thread (a session's
// actor), unless that context has shut down: then `f` does not run and false is returned. The
// context's shutdown waits until `f` has returned, so it never runs alongside the teardown.
template <class F>
bool run_while_open(Liveness::State& live, F&& f) {
  {
    std::lock_guard lk(live.m);
    if (!live.open) return false;
    ++live.running;
  }
  struct Leave {
    Liveness::State& live;
    ~Leave() {
      {
        std::lock_guard lk(live.m);
        --live.running;
      }
      live.left.notify_all();
    }
  } leave{live};
  std::forward<F>(f)();
  return true;
}

inline std::shared_ptr<Liveness::State> liveness_of(const asio::any_io_executor& ex) {
  return asio::use_service<Liveness>(asio::query(ex, asio::execution::context)).state;
}

// One waiting coroutine: completed at most once, on its own executor.
template <class... A>
class Done {
 public:
  template <class H>
  explicit Done(H&& h) : ex_(asio::get_associated_executor(h)), live_(liveness_of(ex_)) {
    auto hp = std::make_shared<std::decay_t<H>>(std::forward<H>(h));
    fn_ = [hp](std::exception_ptr e, A... a) { std::move(*hp)(e, std::move(a)...); };
  }

  void ok(A... a) { finish(nullptr, std::move(a)...); }
  void fail(const AppError& e) { finish(std::make_exception_ptr(e), A{}...); }
  void finish(std::exception_ptr e, A... a) {
    std::function<void(std::exception_ptr, A...)> fn;
    {
      std::lock_guard lk(m_);
      if (!fn_) return;
      fn = std::move(fn_);
      fn_ = nullptr;
    }
    std::lock_guard lk(live_->m);
    if (!live_->open) {
      // The waiter's runtime is gone. Its coroutine can be neither resumed nor destroyed (the
      // frame's destruction is itself posted to that context): leave it be.
      new std::function<void(std::exception_ptr, A...)>(std::move(fn));
      return;
    }
    asio::post(ex_, [fn = std::move(fn), e, ... a = std::move(a)]() mutable { fn(e, std::move(a)...); });
  }

 private:
  std::mutex m_;
  asio::any_io_executor ex_;
  std::shared_ptr<Liveness::State> live_;
  std::function<void(std::exception_ptr, A...)> fn_;
};

// Suspends the calling coroutine and hands `f` a Done through which it is resumed.
template <class... A, class F>
auto suspend(F f) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, A...)>(
      [f = std::move(f)](auto handler) mutable { f(std::make_shared<Done<A...>>(std::move(handler))); },
      asio::use_awaitable);
}

}  // namespace quorvel::conn::detail
