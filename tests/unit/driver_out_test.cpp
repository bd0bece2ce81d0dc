// The headless driver's output: a reader that stops reading must not block whoever emits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "driver/out.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(DriverOut, AStalledReaderHoldsUpNoEmitterAndLinesStayInOrder) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  constexpr int kLines = 2000;
  const std::string body(1000, 'x');
  std::atomic<int> written{0};
  {
    driver::Out out(p[1]);
    // Nobody reads yet: every line is queued at once, and only what fits the pipe counts as
    // written (that is what holds a terminal back).
    auto t0 = std::chrono::steady_clock::now();
    std::thread emitter([&] {
      for (int i = 0; i < kLines; ++i) out.line(std::to_string(i) + " " + body, [&] { ++written; });
    });
    emitter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(written.load(), 100);

    std::thread reader([&, fd = p[0]] {
      std::string all;
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
      std::size_t at = 0;
      for (int i = 0; i < kLines; ++i) {
        std::string want = std::to_string(i) + " " + body + "\n";
        ASSERT_EQ(all.compare(at, want.size(), want), 0) << "line " << i;
        at += want.size();
      }
      EXPECT_EQ(at, all.size());
    });
    out.drain();
    EXPECT_EQ(written.load(), kLines);
    ::close(p[1]);
    reader.join();
  }
  ::close(p[0]);
}

}  // namespace
}  // namespace quorvel
