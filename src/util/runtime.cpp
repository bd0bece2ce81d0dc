/*
 * Starts the workers in the constructor, where a work guard keeps run() from returning while idle,
 * and ends both pools in stop().
 */
#include "util/runtime.hpp"

#include <pthread.h>

#include <algorithm>

namespace quorvel {

Runtime::Runtime(unsigned workers, unsigned blocking)
    : work_(asio::make_work_guard(io_)), blocking_(blocking) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i)
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "core-worker");  // for top -H and perf
      io_.run();
    });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Leaves nothing to join when the destructor calls stop() again after an explicit call.
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace quorvel
