// The driver's standard output: JSON lines written by a thread of their own, so that a reader
// that does not keep up never holds the core's worker threads in a blocking write. Lines of one
// source are written in order; across sources they are taken fairly by size (FairQueue), so that
// one terminal's echo is not written after the megabytes another has queued.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>

#include "util/fair_queue.hpp"

namespace quorvel::driver {

class Out {
 public:
  explicit Out(int fd = 1) : fd_(fd), writer_([this] { run(); }) {}
  ~Out() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    writer_.join();
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Queues one line of `source` (-1: the lines of no terminal) that weighs `bytes`; `written`, if
  // given, runs on the writer once the line has gone out (this is how terminal output is
  // confirmed: a slow reader slows the terminal, not the process).
  void line(std::string text, std::function<void()> written = {}, std::int64_t source = -1, std::size_t bytes = 0) {
    text.push_back('\n');
    {
      std::lock_guard lk(m_);
      queue_.push(source, bytes, {std::move(text), std::move(written)});
    }
    cv_.notify_all();
  }

  // Waits until every queued line has been written.
  void drain() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
  }

 private:
  struct Item {
    std::string text;
    std::function<void()> written;
  };

  void run() {
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Item item = std::move(queue_.take(0).front());
      busy_ = true;
      lk.unlock();
      write_all(item.text);
      if (item.written) item.written();
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  void write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(fd_, s.data() + off, s.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader is gone: nothing more can be said
      off += static_cast<std::size_t>(n);
    }
  }

  int fd_;
  std::mutex m_;
  std::condition_variable cv_;
  FairQueue<Item> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread writer_;  // last: starts once the members above exist
};

}  // namespace quorvel::driver
