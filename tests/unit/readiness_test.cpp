// The readiness check against a scripted channel: what it reads, how long it may take, and
// that an exec answer that never comes does not hold it beyond its limit.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/conn.hpp"
#include "conn/session.hpp"
#include "error/app_error.hpp"
#include "util/runtime.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using conn::ChannelMsg;
using Kind = ChannelMsg::Kind;

// Refuse and Unsendable differ for the check: a refusal is an answer, after which the device can
// still count as ready, while Unsendable throws and fails the check.
enum class Answer { Accept, Refuse, Withhold, Unsendable };

struct Step {
  // The wait starts when read() is called for this message, so two steps of 10 ms bring the second
  // one after 20 ms at the earliest.
  std::chrono::milliseconds after;  // since the previous message was read
  ChannelMsg msg;
};

// Answers the exec request as told and hands out its script; afterwards the channel ends or
// stays open without a word.
class ScriptedChannel : public conn::Channel {
 public:
  ScriptedChannel(Answer answer, std::vector<Step> script, bool ends)
      : answer_(answer), script_(std::move(script)), ends_(ends) {}

  awaitable<void> request_pty(const std::string&, std::uint32_t, std::uint32_t) override { co_return; }
  awaitable<void> request_shell() override { co_return; }
  // Throws so that a check going through this call, which cannot report a withheld answer apart
  // from a refusal, fails visibly.
  awaitable<void> request_exec(const std::string&) override { throw AppError::ssh("use exec_answered"); }
  awaitable<void> request_subsystem(const std::string&) override { co_return; }
  awaitable<void> window_change(std::uint32_t, std::uint32_t) override { co_return; }
  awaitable<void> write(std::string_view) override { co_return; }
  awaitable<void> send_eof() override { co_return; }
  awaitable<void> close() override {
    std::lock_guard lk(m_);
    closed_ = true;
    co_return;
  }
  awaitable<bool> exec_answered(const std::string& command) override {
    {
      // The inner braces end the lock before the switch. It must not be held over the co_await
      // below, since the coroutine may resume on another thread of the runtime.
      std::lock_guard lk(m_);
      command_ = command;
    }
    switch (answer_) {
      case Answer::Accept: co_return true;
      case Answer::Refuse: co_return false;
      case Answer::Unsendable: throw AppError::ssh("channel closed");
      case Answer::Withhold: break;
    }
    co_await sleep_for(1h);  // only a cancellation ends this
    co_return true;
  }
  awaitable<std::optional<ChannelMsg>> read() override {
    if (next_ < script_.size()) {
      const Step& s = script_[next_];
      co_await sleep_for(s.after);
      // Advanced only after the wait, so a read cancelled during the sleep leaves its message for
      // the next read.
      ++next_;
      co_return s.msg;
    }
    // With the script used up, an ending channel reports its end at once; an open one stays silent
    // far longer than the 30 seconds the test waits.
    if (!ends_) co_await sleep_for(1h);
    co_return std::nullopt;
  }

  bool closed() {
    std::lock_guard lk(m_);
    return closed_;
  }
  std::string command() {
    std::lock_guard lk(m_);
    return command_;
  }

 private:
  Answer answer_;
  std::vector<Step> script_;
  bool ends_;
  std::size_t next_ = 0;  // only the reader touches it
  // Guards closed_ and command_, which the coroutine writes on a runtime thread and the test reads
  // on its own.
  std::mutex m_;
  bool closed_ = false;
  std::string command_;
};

// Hands out the same channel at every open, so the test can look at it once the check is over.
class OneChannelConn : public conn::Conn {
 public:
  explicit OneChannelConn(std::shared_ptr<conn::Channel> ch) : ch_(std::move(ch)) {}
  awaitable<std::shared_ptr<conn::Channel>> open_channel(std::uint32_t) override { co_return ch_; }
  awaitable<void> disconnect() override { co_return; }
  bool is_closed() const override { return false; }
  std::chrono::system_clock::time_point expires() const override { return std::chrono::system_clock::now() + 1h; }
  bool needs_password_change() const override { return false; }

 private:
  std::shared_ptr<conn::Channel> ch_;
};

ChannelMsg data(std::string d, Kind k = Kind::Data) { return ChannelMsg{k, std::move(d), 0}; }
ChannelMsg close_msg() { return ChannelMsg{Kind::Close, {}, 0}; }

// Covers how the output decides. Text is joined over messages and over both streams and compared
// without regard to case: "Password change " and "REQUIRED" together make a device not ready. The
// marker wins over a phrase beside it, as in the row with "Old Password:". Silence up to the
// limit, or a channel that ends without a phrase, counts as ready.
TEST(ReadinessCheck, ScriptedDevices) {
  constexpr auto limit = 400ms;
  struct Case {
    const char* name;
    Answer answer;
    std::vector<Step> script;
    bool ends;
    bool ready;
    bool takes_the_limit;  // else it settles well before
  } cases[] = {
      {"answer withheld, nothing said", Answer::Withhold, {}, false, true, true},
      {"answer withheld, the output asks for the password", Answer::Withhold,
       {{10ms, data("Password change ")}, {10ms, data("REQUIRED", Kind::ExtendedData)}}, false, false, false},
      {"answer withheld, the marker", Answer::Withhold, {{10ms, data("__QUORVEL_READY__\n")}}, false, true, false},
      {"refused, then closed", Answer::Refuse, {{10ms, close_msg()}}, true, true, false},
      {"accepted, phrase split over two messages", Answer::Accept,
       {{5ms, data("Changing pass")}, {5ms, data("word for ann.")}}, false, false, false},
      {"accepted, marker beside a phrase", Answer::Accept, {{5ms, data("Old Password:\n__quorvel_ready__\n")}},
       false, true, false},
      {"accepted, silent and open", Answer::Accept, {}, false, true, true},
      {"accepted, the channel ends at once", Answer::Accept, {}, true, true, false},
  };
  Runtime rt(2);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = std::make_shared<ScriptedChannel>(c.answer, c.script, c.ends);
    OneChannelConn conn(ch);
    auto start = std::chrono::steady_clock::now();
    // A check that settles by itself is given a limit it cannot reach in the test's time.
    const auto given = c.takes_the_limit ? std::chrono::milliseconds(limit) : std::chrono::milliseconds(10min);
    // A row that should settle early gets ten minutes, so a check that sits out its limit overruns
    // the 30 seconds allowed below and fails. The others get 400 ms and must use them up.
    auto f = boost::asio::co_spawn(rt.executor(), conn::check_ready(conn, given), boost::asio::use_future);
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready)
        << (c.takes_the_limit ? "the check outlived its limit" : "the check waited for its limit");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(f.get(), c.ready);
    // Leaves 20 ms of slack for timing, so 380 ms is enough.
    if (c.takes_the_limit) EXPECT_GE(took, limit - 20ms);
    EXPECT_EQ(ch->command(), "echo __quorvel_ready__");
    // The channel has to be closed on each of these ways out, the timed-out ones included.
    EXPECT_TRUE(ch->closed());
  }
}

TEST(ReadinessCheck, AnExecThatCannotBeSentFailsTheCheck) {
  Runtime rt(2);
  auto ch = std::make_shared<ScriptedChannel>(Answer::Unsendable, std::vector<Step>{}, false);
  OneChannelConn conn(ch);
  auto f = boost::asio::co_spawn(rt.executor(), conn::check_ready(conn, 2s), boost::asio::use_future);
  // Longer than the check's 2 s limit, so a check that wrongly waits for it still ends here,
  // returning instead of throwing.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  try {
    f.get();
    ADD_FAILURE() << "ready";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Ssh);
  }
}

}  // namespace
}  // namespace quorvel
