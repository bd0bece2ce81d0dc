// Items of several sources waiting for one consumer, served by fair queuing on their sizes:
// each source's items keep their order, and across sources each item gets a span of bytes that
// starts where its source's last item ended (or at the present, for a source that had caught
// up); the item whose span ends first goes first. A busy source is thus served by its share of
// the bytes, and a source that was idle (an echo, a prompt) gets its item into the next take,
// however much the others have queued. Not thread-safe: the owner locks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel {

template <class T>
class FairQueue {
 public:
  using Source = std::int64_t;

  // What every item weighs besides its bytes, so that a flood of empty ones takes turns too.
  static constexpr std::size_t kEach = 256;

  bool empty() const { return waiting_ == 0; }

  // Queues `item` of `bytes` bytes behind the source's earlier ones.
  void push(Source source, std::size_t bytes, T item) {
    auto& s = sources_[source];
    const std::uint64_t start = std::max(now_, s.finish);
    const std::size_t weight = bytes + kEach;
    s.finish = start + weight;
    s.items.push_back({start, s.finish, seq_++, weight, std::move(item)});
    ++waiting_;
  }

  // The next items, the one whose span ends first first, until their weight reaches `budget`
  // (at least one item when any waits).
  std::vector<T> take(std::size_t budget) {
    std::vector<T> out;
    std::uint64_t taken = 0;
    while (waiting_ > 0 && (out.empty() || taken < budget)) {
      Src* next = nullptr;
      for (auto& [id, s] : sources_) {
        if (s.items.empty()) continue;
        const Item& a = s.items.front();
        if (!next || a.end < next->items.front().end ||
            (a.end == next->items.front().end && a.seq < next->items.front().seq))
          next = &s;
      }
      Item& head = next->items.front();
      now_ = std::max(now_, head.start);
      taken += head.weight;
      out.push_back(std::move(head.value));
      next->items.pop_front();
      --waiting_;
    }
    // A source that has caught up with the present owes nothing and is forgotten.
    std::erase_if(sources_, [this](const auto& kv) { return kv.second.items.empty() && kv.second.finish <= now_; });
    return out;
  }

 private:
  struct Item {
    std::uint64_t start, end;  // the item's span
    std::uint64_t seq;         // arrival order among equal ends
    std::size_t weight;
    T value;
  };
  struct Src {
    std::deque<Item> items;
    std::uint64_t finish = 0;  // where the source's last span ends
  };
  std::unordered_map<Source, Src> sources_;
  std::uint64_t now_ = 0;  // the present: the latest start of a span served
  std::uint64_t seq_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace quorvel
