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

TEST(DriverOut, AnIdleTerminalsLineIsWrittenAheadOfAnotherTerminalsBacklog) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  const std::string body(1000, 'x');
  std::string all;
  {
    driver::Out out(p[1]);
    // A terminal has a megabyte of lines queued behind a reader that does not read yet; then
    // another terminal echoes a key, and a command is answered.
    for (int i = 0; i < 1000; ++i) out.line("1 " + std::to_string(i) + " " + body, {}, 1, body.size());
    std::this_thread::sleep_for(50ms);
    out.line("2 echo", {}, 2, 1);
    out.line("answer");
    std::thread reader([&, fd = p[0]] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    });
    out.drain();
    ::close(p[1]);
    reader.join();
  }
  ::close(p[0]);
  // What the pipe held and the line being written when the echo came, then the echo.
  std::size_t echo = all.find("2 echo\n"), answer = all.find("answer\n");
  ASSERT_NE(echo, std::string::npos);
  ASSERT_NE(answer, std::string::npos);
  EXPECT_LT(echo, 8 * (body.size() + 8));
  EXPECT_LT(answer, 8 * (body.size() + 8));
  std::size_t at = 0;
  for (int i = 0; i < 1000; ++i) {
    std::size_t line = all.find("1 " + std::to_string(i) + " ", at);
    ASSERT_NE(line, std::string::npos) << "line " << i;
    at = line + 1;
  }
}

}  // namespace
}  // namespace quorvel
