// Handing memory back after a burst of terminal output.
#include <gtest/gtest.h>

#include <vector>

#include "util/after_burst.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = AfterBurst::Clock;

TEST(AfterBurst, ReleasesOnceEachFloodIsOverAndNeverForEchoesOrWhileOutputFlows) {
  struct Step {
    Clock::duration at;  // since the start
    std::size_t bytes;   // output handed on then; 0: a poll
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int releases;  // while the steps run
    int in_all;    // once the output has stopped for good
  } cases[] = {
      {"a flood, then quiet", {{0ms, 256 << 10}, {100ms, 256 << 10}, {200ms, 512 << 10}, {700ms, 0}, {1300ms, 0}}, 1, 1},
      {"a flood that goes on with short pauses",
       {{0ms, 1 << 20}, {900ms, 0}, {950ms, 4096}, {1800ms, 0}, {1900ms, 4096}, {2800ms, 0}}, 0, 1},
      {"a flood, a pause, another flood", {{0ms, 2 << 20}, {1100ms, 0}, {1200ms, 0}, {1300ms, 2 << 20}, {2400ms, 0}}, 2, 2},
      {"keystroke echoes over a long time", {{0ms, 3}, {500ms, 80}, {2s, 0}, {3s, 5}, {5s, 0}}, 0, 0},
      {"small pieces that add up to a flood before a pause",
       {{0ms, 512 << 10}, {500ms, 512 << 10}, {1400ms, 0}, {1600ms, 0}}, 1, 1},
  };
  for (const Case& c : cases) {
    Clock::time_point now{};
    int releases = 0;
    AfterBurst after([&] { ++releases; }, [&] { return now; });
    for (const Step& s : c.steps) {
      now = Clock::time_point{} + s.at;
      if (s.bytes) after.output(s.bytes);
      else after.poll();
    }
    EXPECT_EQ(releases, c.releases) << c.what;
    // A flood still going at the last step is over once the output stops; then nothing waits
    // and no poll releases anything more.
    now += 10s;
    after.poll();
    EXPECT_EQ(releases, c.in_all) << c.what;
    EXPECT_FALSE(after.poll()) << c.what;
    EXPECT_EQ(releases, c.in_all) << c.what;
  }
}

}  // namespace
}  // namespace quorvel
