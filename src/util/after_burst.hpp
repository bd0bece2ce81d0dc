// Runs a release step once a burst of output is over. A flood of terminal output passes
// through the front end in pieces of a few hundred kilobytes made and freed on several threads;
// the C library keeps what they leave free in its arenas for later use, so after the flood
// the process holds megabytes it no longer uses. Once the output has stopped for a while, the
// front end hands them back (the release step); a keystroke's echo is no burst and costs
// nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

namespace quorvel {

class AfterBurst {
 public:
  using Clock = std::chrono::steady_clock;
  // Output that makes a burst, and how long the output must have stopped.
  static constexpr std::size_t kBurst = 1024 * 1024;
  static constexpr Clock::duration kQuiet = std::chrono::seconds(1);

  explicit AfterBurst(std::function<void()> release,
                      std::function<Clock::time_point()> now = Clock::now)
      : release_(std::move(release)), now_(std::move(now)) {}

  // The front end handed `bytes` bytes of output on.
  void output(std::size_t bytes) {
    bytes_ += bytes;
    last_ = now_();
  }

  // To be called from time to time while the front end has nothing in flight: runs the release
  // step when a burst is over. Returns whether it still waits for one to end; when it does
  // not, it needs no call until the next output.
  bool poll() {
    if (bytes_ == 0) return false;
    if (now_() - last_ < kQuiet) return true;
    if (bytes_ >= kBurst) release_();
    bytes_ = 0;
    return false;
  }

 private:
  std::function<void()> release_;
  std::function<Clock::time_point()> now_;
  std::size_t bytes_ = 0;  // output since the last release, or since output last stopped
  Clock::time_point last_{};
};

}  // namespace quorvel
