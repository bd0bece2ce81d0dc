// The order in which a front end takes the events of several terminals.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "util/fair_queue.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kKiB = 1024;

struct Ev {
  std::int64_t source;
  int n;  // its place in its source's order
  std::size_t bytes;
};

// Checks each source's order over everything taken.
struct OrderCheck {
  std::map<std::int64_t, int> next;
  void saw(const std::vector<Ev>& batch) {
    for (const Ev& e : batch) EXPECT_EQ(e.n, next[e.source]++) << "source " << e.source << " out of order";
  }
};

TEST(FairQueue, AnIdleTerminalsEchoGoesInTheNextTakeWhateverOthersHaveQueued) {
  struct Case {
    const char* what;
    int terminals, items;
    std::size_t bytes, budget;
  } cases[] = {
      {"one terminal with a megabyte queued, window batches", 1, 16, 64 * kKiB, 256 * kKiB},
      {"twenty terminals, window batches", 20, 4, 64 * kKiB, 256 * kKiB},
      {"twenty terminals in small pieces", 20, 64, 4 * kKiB, 256 * kKiB},
      {"twenty terminals, one line at a time (the driver)", 20, 4, 64 * kKiB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FairQueue<Ev> q;
    OrderCheck order;
    std::size_t items = 0;
    for (int n = 0; n < c.items; ++n)
      for (std::int64_t t = 1; t <= c.terminals; ++t, ++items) q.push(t, c.bytes, {t, n, c.bytes});
    auto first = q.take(c.budget);  // being handled while the key is typed
    order.saw(first);
    std::size_t seen = first.size();
    q.push(99, 1, {99, 0, 1});  // the echo
    q.push(-1, 0, {-1, 0, 0});  // an event of no terminal (a transfer's progress)
    items += 2;

    // Nothing of the other terminals goes before it, and everything comes out, within the
    // budget and in order.
    bool echoed = false;
    std::size_t ahead = 0;
    while (!q.empty()) {
      auto batch = q.take(c.budget);
      order.saw(batch);
      seen += batch.size();
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i > 0) EXPECT_LT(bytes, std::max<std::size_t>(c.budget, 1)) << "a take went on past its budget";
        bytes += batch[i].bytes + FairQueue<Ev>::kEach;
        if (batch[i].source == 99) echoed = true;
        if (!echoed && batch[i].source > 0) ahead += batch[i].bytes;
      }
    }
    EXPECT_EQ(ahead, 0u) << "the echo waited behind other terminals' output";
    EXPECT_EQ(seen, items);
    EXPECT_TRUE(q.take(c.budget).empty());
  }
}

TEST(FairQueue, BusyTerminalsShareByBytesNotByPieces) {
  // One prints in 64 KiB pieces, the other in 1 KiB pieces, both with plenty queued: each gets
  // about half of what is taken, not one piece each in turn (the first would get 98 %).
  FairQueue<Ev> q;
  for (int n = 0; n < 64; ++n) q.push(1, 64 * kKiB, {1, n, 64 * kKiB});
  for (int n = 0; n < 4096; ++n) q.push(2, kKiB, {2, n, kKiB});
  OrderCheck order;
  std::map<std::int64_t, std::size_t> got;
  std::size_t total = 0;
  while (total < 2048 * kKiB) {
    auto batch = q.take(256 * kKiB);
    order.saw(batch);
    for (const Ev& e : batch) got[e.source] += e.bytes, total += e.bytes;
  }
  EXPECT_GT(got[1], total * 4 / 10);
  EXPECT_GT(got[2], total * 4 / 10);
}

}  // namespace
}  // namespace quorvel
