// The async runtime of the core: one io_context run by a pool of worker threads, and a separate
// pool for blocking work (local files, the keychain).
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

class Runtime {
 public:
  // 0 workers: one per core, at least 2.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }
  // Stops the workers and joins them; called by the destructor.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Runs `f` on the blocking pool and resumes the caller with its result (or its exception). One
// hand-off each way: `f` is posted to the pool, and its result to the caller's executor (a
// coroutine spawned on the pool would post once more on the pool at its end, waking a second
// pool thread for nothing).
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Sig = void(std::exception_ptr, std::optional<V>);
  // Built apart from the co_await: GCC 12 destroys a non-trivial temporary of a co_await
  // expression twice. The initiation captures nothing that minds.
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, Sig>(
      [pool = &pool](auto handler, F f) {
        asio::post(*pool, [f = std::move(f), handler = std::move(handler)]() mutable {
          std::exception_ptr e;
          std::optional<V> v;
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              v.emplace();
            } else {
              v.emplace(f());
            }
          } catch (...) {
            e = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [handler = std::move(handler), e, v = std::move(v)]() mutable {
            std::move(handler)(e, std::move(v));
          });
        });
      },
      asio::use_awaitable, std::move(f));
  std::optional<V> v = co_await std::move(waiting);
  if constexpr (!std::is_void_v<R>) co_return std::move(*v);
}

// Races `op` against a timer: the result, or nothing when the time ran out first (the
// operation is then cancelled).
template <class T>
awaitable<std::optional<T>> with_timeout(awaitable<T> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// The same for an operation without a value: true when it finished in time.
inline awaitable<bool> with_timeout(awaitable<void> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

inline awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quorvel
