// Locks that a coroutine may hold across waits. Boost 1.81 has none, so these are small FIFO
// locks: waiters are served in arrival order, which keeps a queued writer from starving and
// lets one token refresh serve every caller that queued behind it.
//
// Waiting for a lock is not cancellable: an operation raced against a timer with `||` still
// waits until it holds the lock. Keep lock scopes short where that matters.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

namespace asio = boost::asio;

namespace detail {
// A suspended waiter: its handler and the executor it resumes on.
struct Resume {
  asio::any_io_executor ex;
  asio::any_completion_handler<void()> handler;

  template <class H>
  static Resume from(H&& h) {
    auto ex = asio::get_associated_executor(h);
    return Resume{asio::any_io_executor(ex), asio::any_completion_handler<void()>(std::forward<H>(h))};
  }
  void operator()() && {
    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
  }
};
}  // namespace detail

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    if (try_lock_raw()) co_return Guard(this);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock lk(m_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            detail::Resume::from(std::move(handler))();
            return;
          }
          waiters_.push_back(detail::Resume::from(std::move(handler)));
        },
        asio::use_awaitable);
    co_return Guard(this);  // ownership was handed over by unlock()
  }

  // Non-blocking attempt; an empty Guard when the lock is taken.
  Guard try_lock() { return try_lock_raw() ? Guard(this) : Guard(); }

 private:
  bool try_lock_raw() {
    std::lock_guard lk(m_);
    if (locked_ || !waiters_.empty()) return false;
    locked_ = true;
    return true;
  }
  void unlock() {
    std::unique_lock lk(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    std::move(next)();  // stays locked: handed to the next waiter
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<detail::Resume> waiters_;
};

// Reader-writer lock: many readers or one writer, FIFO, a queued writer blocks later readers.
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(AsyncRwLock* l = nullptr) : l_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() { unlock(); }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->release(false);
    }

   private:
    AsyncRwLock* l_;
  };
  class WriteGuard {
   public:
    explicit WriteGuard(AsyncRwLock* l = nullptr) : l_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() { unlock(); }
    void unlock() {
      if (l_) std::exchange(l_, nullptr)->release(true);
    }

   private:
    AsyncRwLock* l_;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> read() {
    co_await acquire(false);
    co_return ReadGuard(this);
  }
  asio::awaitable<WriteGuard> write() {
    co_await acquire(true);
    co_return WriteGuard(this);
  }

 private:
  struct Waiter {
    bool writer;
    detail::Resume resume;
  };

  bool can_take(bool writer) const {
    if (!waiters_.empty()) return false;
    return writer ? (!writing_ && readers_ == 0) : !writing_;
  }
  void take(bool writer) {
    if (writer)
      writing_ = true;
    else
      ++readers_;
  }

  asio::awaitable<void> acquire(bool writer) {
    {
      std::lock_guard lk(m_);
      if (can_take(writer)) {
        take(writer);
        co_return;
      }
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, writer](auto handler) {
          std::unique_lock lk(m_);
          if (can_take(writer)) {
            take(writer);
            lk.unlock();
            detail::Resume::from(std::move(handler))();
            return;
          }
          waiters_.push_back(Waiter{writer, detail::Resume::from(std::move(handler))});
        },
        asio::use_awaitable);
  }

  void release(bool writer) {
    std::deque<detail::Resume> wake;
    {
      std::lock_guard lk(m_);
      if (writer)
        writing_ = false;
      else
        --readers_;
      // Hand the lock to the longest waiters: one writer, or every reader up to the next writer.
      while (!waiters_.empty()) {
        Waiter& w = waiters_.front();
        if (w.writer) {
          if (writing_ || readers_ > 0) break;
          writing_ = true;
          wake.push_back(std::move(w.resume));
          waiters_.pop_front();
          break;
        }
        if (writing_) break;
        ++readers_;
        wake.push_back(std::move(w.resume));
        waiters_.pop_front();
      }
    }
    for (auto& r : wake) std::move(r)();
  }

  std::mutex m_;
  std::size_t readers_ = 0;
  bool writing_ = false;
  std::deque<Waiter> waiters_;
};

// A value that is only reached through its lock.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock() = default;
    Lock(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    void unlock() { g_.unlock(); }

   private:
    AsyncMutex::Guard g_;
    T* v_ = nullptr;
  };

  asio::awaitable<Lock> lock() {
    auto g = co_await m_.lock();
    co_return Lock(std::move(g), &v_);
  }

 private:
  AsyncMutex m_;
  T v_{};
};

}  // namespace quorvel
