// Timestamps of a keystroke's way through the core, for the load benchmark (bench/load.cpp):
// built only with -DQUORVEL_ECHO_TRACE=ON; otherwise the marks are nothing.
//
// The benchmark sets `cur` to the key being timed; each point keeps the first time it was
// passed for that key. The traced tunnel and session are the process's first ones (the
// benchmark opens its idle terminal first), the traced reader the terminal `echo_term`.
#pragma once

#ifdef QUORVEL_ECHO_TRACE

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvel::echo_trace {

enum Point {
  Type, Push, Drain, ActorJob, ChanWrite, TunUpRead, TunUpWritten, TunDownRead, TunDownWritten, OnData,
  ReaderWake, Emit, HostBatch, HostDone, Seen, kPoints
};
inline const char* const kNames[kPoints] = {
    "type", "push", "drain", "actor_job", "chan_write", "tun_up_read", "tun_up_written", "tun_down_read",
    "tun_down_written", "on_data", "reader_wake", "emit", "host_batch", "host_done", "seen"};

struct Key {
  std::atomic<std::int64_t> t[kPoints];
  std::atomic<std::int64_t> batch_bytes{0}, batch_events{0}, ahead_bytes{0};
};
inline constexpr int kKeys = 8192;
inline Key keys[kKeys];
inline std::atomic<int> cur{-1};
inline std::atomic<std::uint32_t> echo_term{0};
inline std::atomic<int> tunnels{0}, actors{0};

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
inline void mark(Point p) {
  int k = cur.load(std::memory_order_relaxed);
  if (k < 0 || k >= kKeys) return;
  std::int64_t z = 0;
  keys[k].t[p].compare_exchange_strong(z, now_ns());
}

}  // namespace quorvel::echo_trace

#define QUORVEL_ECHO_MARK_IF(cond, point)                                   \
  do {                                                                      \
    if (cond) ::quorvel::echo_trace::mark(::quorvel::echo_trace::point);    \
  } while (0)
#else
#define QUORVEL_ECHO_MARK_IF(cond, point) ((void)0)
#endif
