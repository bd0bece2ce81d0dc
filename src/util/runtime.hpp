// The async runtime of the core: one io_context run by a pool of worker threads, and a separate
// pool for blocking work (local files, the keychain).
#pragma once

#include <chrono>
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

// Runs `f` on the blocking pool and resumes the caller with its result (or its exception).
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // `f` travels as a coroutine parameter, not as a lambda capture: GCC 12 destroys a capturing
  // lambda coroutine that is a temporary of a co_await expression twice.
  auto job = [](F f) -> awaitable<R> { co_return f(); };
  auto op = job(std::move(f));
  co_return co_await asio::co_spawn(pool.get_executor(), std::move(op), asio::use_awaitable);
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
