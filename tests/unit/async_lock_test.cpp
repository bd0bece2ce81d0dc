/*
 * Exercises the coroutine locks and with_timeout on a real runtime. The test thread takes a lock
 * through run_sync, spawns coroutines that have to wait for it, then unlocks and collects their
 * futures. Atomics and a recorded order show whether holders overlapped and who went first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "support/recording_host.hpp"
#include "util/async_lock.hpp"
#include "util/runtime.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, ExcludesAcrossWaitsAndServesInArrivalOrder) {
  // One worker: the waiters start, and queue, in the order they were spawned.
  Runtime rt(1, 1);
  AsyncMutex m;
  std::atomic<int> inside{0}, worst{0};
  std::mutex order_m;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  auto first = testing::run_sync(rt, m.lock());  // everyone below queues behind this
  for (int i = 0; i < 16; ++i) {
    done.push_back(asio::co_spawn(
        rt.executor(),
        [&, i]() -> awaitable<void> {
          auto g = co_await m.lock();
          int now = ++inside;
          worst = std::max(worst.load(), now);
          {
            std::lock_guard lk(order_m);
            order.push_back(i);
          }
          // The suspension frees the single worker to run other waiters. Without it no two bodies
          // could overlap, and `worst` would stay 1 even under a lock that excludes nobody.
          co_await sleep_for(1ms);  // held across a wait
          --inside;
        },
        asio::use_future));
  }
  first.unlock();
  for (auto& f : done) f.get();
  EXPECT_EQ(worst.load(), 1);
  std::vector<int> expected(16);
  for (int i = 0; i < 16; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(AsyncRwLock, ReadersShareAndAQueuedWriterBlocksLaterReaders) {
  Runtime rt(4, 1);
  AsyncRwLock l;
  auto r1 = testing::run_sync(rt, l.read());
  auto r2 = testing::run_sync(rt, l.read());  // readers share
  std::atomic<bool> wrote{false}, late_read{false};
  auto writer = asio::co_spawn(
      rt.executor(),
      [&]() -> awaitable<void> {
        auto w = co_await l.write();
        EXPECT_FALSE(late_read.load());
        wrote = true;
      },
      asio::use_future);
  // With four workers the spawn order settles nothing, so the pause gives the writer time to queue
  // before the later reader asks.
  std::this_thread::sleep_for(10ms);
  auto reader = asio::co_spawn(
      rt.executor(),
      [&]() -> awaitable<void> {
        auto r = co_await l.read();
        EXPECT_TRUE(wrote.load());
        late_read = true;
      },
      asio::use_future);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(wrote.load());
  // Both read guards have to go before the writer can enter; the later reader then follows it.
  r1.unlock();
  r2.unlock();
  writer.get();
  reader.get();
  EXPECT_TRUE(late_read.load());
}

TEST(WithTimeout, ReportsWhichCameFirst) {
  Runtime rt(2, 1);
  // The lambda object is a temporary, but run_sync blocks inside the same full expression, so it
  // outlives its coroutine.
  auto fast = testing::run_sync(rt, [&]() -> awaitable<std::optional<int>> {
    co_return co_await with_timeout([]() -> awaitable<int> { co_return 7; }(), 1s);
  }());
  EXPECT_EQ(fast, 7);
  auto slow = testing::run_sync(rt, [&]() -> awaitable<std::optional<int>> {
    co_return co_await with_timeout(
        []() -> awaitable<int> {
          co_await sleep_for(5s);
          co_return 1;
        }(),
        20ms);
  }());
  EXPECT_FALSE(slow.has_value());
}

}  // namespace
}  // namespace quorvel
