// Terminals against a scripted channel: the requests term_open sends, the events the reader
// emits, and the order and routing of input.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "app/app.hpp"
#include "error/app_error.hpp"
#include "support/recording_host.hpp"
#include "term/commands.hpp"
#include "term/term.hpp"
#include "util/base64.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using conn::ChannelMsg;
using ojson = nlohmann::ordered_json;
using Kind = ChannelMsg::Kind;

// A channel that records what was sent and hands out the messages a test feeds it.
class FakeChannel : public conn::Channel {
 public:
  explicit FakeChannel(asio::any_io_executor ex) : inbox_(ex, 64) {}

  awaitable<void> request_pty(const std::string& term, std::uint32_t cols, std::uint32_t rows) override {
    if (fail_pty) throw AppError::ssh("pty refused");
    log("pty " + term + " " + std::to_string(cols) + "x" + std::to_string(rows));
    co_return;
  }
  awaitable<void> request_shell() override {
    log("shell");
    co_return;
  }
  awaitable<void> request_exec(const std::string&) override { co_return; }
  awaitable<void> request_subsystem(const std::string&) override { co_return; }
  awaitable<void> window_change(std::uint32_t cols, std::uint32_t rows) override {
    log("resize " + std::to_string(cols) + "x" + std::to_string(rows));
    co_return;
  }
  void set_receive_window(std::uint32_t window) override {
    std::lock_guard lk(m_);
    windows_.push_back(window);
  }
  std::vector<std::uint32_t> windows() {
    std::lock_guard lk(m_);
    return windows_;
  }
  awaitable<void> write(std::string_view data) override {
    std::string copy(data);  // the caller's bytes live only until the first suspension
    while (stall) co_await sleep_for(1ms);
    if (jitter) co_await sleep_for(std::chrono::microseconds(jitter_us()));
    if (fail_write) throw AppError::ssh("write failed");
    std::lock_guard lk(m_);
    written_ += copy;
    ++writes_;
  }
  awaitable<void> send_eof() override { co_return; }
  awaitable<void> close() override {
    log("close");
    co_return;
  }
  awaitable<std::optional<ChannelMsg>> read() override {
    if (ended_) co_return std::nullopt;
    auto [ec, msg] = co_await inbox_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !msg) ended_ = true;  // fed `end()`: the message stream is over
    co_return msg;
  }

  // Like a session's channel, whose reader runs on the session's thread, not on the workers.
  asio::any_io_executor reader_executor(const asio::any_io_executor& fallback) override {
    return reader_ex ? reader_ex : fallback;
  }

  void feed(ChannelMsg m) { ASSERT_TRUE(inbox_.try_send(boost::system::error_code{}, std::move(m))); }
  // Feeds `m` once the reader has made room in the inbox.
  void feed_when_room(const ChannelMsg& m) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s; !inbox_.try_send(boost::system::error_code{}, m);) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader took nothing";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  void end() { ASSERT_TRUE(inbox_.try_send(boost::system::error_code{}, std::nullopt)); }

  std::vector<std::string> calls() {
    std::lock_guard lk(m_);
    return calls_;
  }
  std::string written() {
    std::lock_guard lk(m_);
    return written_;
  }
  int writes() {
    std::lock_guard lk(m_);
    return writes_;
  }

  std::atomic<bool> fail_pty{false}, fail_write{false}, stall{false}, jitter{false};
  asio::any_io_executor reader_ex;  // set before the terminal opens

 private:
  void log(std::string s) {
    std::lock_guard lk(m_);
    calls_.push_back(std::move(s));
  }
  int jitter_us() {
    std::lock_guard lk(m_);
    return std::uniform_int_distribution<int>(0, 300)(rng_);
  }

  std::mutex m_;
  std::vector<std::string> calls_;
  std::string written_;
  std::vector<std::uint32_t> windows_;
  int writes_ = 0;
  std::mt19937 rng_{7};
  bool ended_ = false;  // only the reader touches it
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<ChannelMsg>)> inbox_;
};

class FakeConn : public conn::Conn {
 public:
  explicit FakeConn(asio::any_io_executor ex) : ex_(ex) {}
  awaitable<std::shared_ptr<conn::Channel>> open_channel(std::uint32_t) override {
    if (refuse) throw AppError::ssh("channel refused");
    auto c = std::make_shared<FakeChannel>(ex_);
    c->fail_pty = fail_pty.load();
    c->reader_ex = reader_ex;
    std::lock_guard lk(m_);
    opened.push_back(c);
    co_return c;
  }
  awaitable<void> disconnect() override { co_return; }
  bool is_closed() const override { return false; }
  std::chrono::system_clock::time_point expires() const override {
    return std::chrono::system_clock::now() + 1h;
  }
  bool needs_password_change() const override { return false; }

  std::shared_ptr<FakeChannel> channel(std::size_t i) {
    std::lock_guard lk(m_);
    return opened.at(i);
  }

  std::atomic<bool> refuse{false}, fail_pty{false};
  asio::any_io_executor reader_ex;  // set before a channel opens

 private:
  asio::any_io_executor ex_;
  std::mutex m_;
  std::vector<std::shared_ptr<FakeChannel>> opened;
};

class Term : public ::testing::Test {
 protected:
  std::uint32_t open(std::uint32_t cols = 80, std::uint32_t rows = 24, std::string lease = "lease-1") {
    return testing::run_sync(rt_, term::start(app_, host_, lease, conn_, cols, rows));
  }
  // term_write through its synchronous entry point; the future holds the answer.
  std::future<Outcome> write(std::uint32_t id, std::string data) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    cmd_term_write(app_, host_, id, std::move(data), [p](Outcome o) { p->set_value(std::move(o)); });
    return f;
  }
  Outcome answer(std::future<Outcome> f) {
    if (f.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return f.get();
  }
  ojson resize(std::uint32_t id, std::uint32_t cols, std::uint32_t rows) {
    return testing::run_sync(rt_, cmd_term_resize(app_, host_, id, cols, rows));
  }
  ojson close(std::uint32_t id) { return testing::run_sync(rt_, cmd_term_close(app_, host_, id)); }
  std::size_t terms() { return testing::run_sync(rt_, app_.terms.lock())->size(); }

  // Events of terminal `id` (compact text), once its "term-exit" arrived.
  std::vector<std::string> events_until_exit(std::uint32_t id) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      std::vector<std::string> out;
      bool exited = false;
      for (auto& [name, payload] : host_.events()) {
        if (payload["id"] != id) continue;
        out.push_back(name + " " + payload.dump());
        exited = exited || name == "term-exit";
      }
      if (exited || std::chrono::steady_clock::now() > deadline) return out;
      std::this_thread::sleep_for(1ms);
    }
  }

  Runtime rt_{4, 1};
  App app_{rt_};
  testing::RecordingHost host_;
  FakeConn conn_{rt_.executor()};
};

TEST_F(Term, OpenAsksForPtyWithFloorThenShell) {
  struct Case {
    std::uint32_t cols, rows;
    std::string pty;
  };
  const std::vector<Case> cases = {
      {10, 2, "pty xterm-256color 20x5"},
      {0, 0, "pty xterm-256color 20x5"},
      {120, 40, "pty xterm-256color 120x40"},
      {4294967295u, 4, "pty xterm-256color 4294967295x5"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].pty);
    EXPECT_EQ(open(cases[i].cols, cases[i].rows), i + 1);  // ids count from 1
    EXPECT_EQ(conn_.channel(i)->calls(), (std::vector<std::string>{cases[i].pty, "shell"}));
  }
  auto map = testing::run_sync(rt_, app_.terms.lock());
  ASSERT_EQ(map->size(), cases.size());
  EXPECT_EQ(map->at(1).lease, "lease-1");
  EXPECT_EQ(map->at(1).channel, conn_.channel(0));
}

TEST_F(Term, FailedOpenUsesUpItsIdAndLeavesNothing) {
  EXPECT_EQ(open(), 1u);
  for (auto* flag : {&conn_.refuse, &conn_.fail_pty}) {
    *flag = true;
    try {
      open();
      ADD_FAILURE() << "open succeeded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Ssh);
    }
    *flag = false;
  }
  EXPECT_EQ(open(), 4u);
  EXPECT_EQ(terms(), 2u);
  EXPECT_EQ(answer(write(3, "x")).value, AppError::msg("终端已关闭").to_json());
  conn_.channel(1)->end();  // the channel whose pty request failed has no reader to report it
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(host_.events().empty());
}

TEST_F(Term, ReaderReportsEveryMessageThenOneExit) {
  struct Case {
    std::string name;
    std::vector<ChannelMsg> script;
    bool end_stream;  // the message stream ends after the script (connection gone)
    std::vector<std::string> events;
  };
  auto data = [](std::string s) { return ChannelMsg{Kind::Data, std::move(s), 0}; };
  auto err = [](std::string s) { return ChannelMsg{Kind::ExtendedData, std::move(s), 0}; };
  auto status = [](std::uint32_t c) { return ChannelMsg{Kind::ExitStatus, {}, c}; };
  const ChannelMsg eof{Kind::Eof, {}, 0}, closed{Kind::Close, {}, 0};
  const std::vector<Case> cases = {
      {"output, standard error and status 3",
       {data("hi\r\n"), err("oops\n"), data(std::string("\xff\x00\xe4\xb8", 4)), eof, status(3), closed},
       false,
       {R"(term-data {"id":ID,"data":"aGkNCg=="})", R"(term-data {"id":ID,"data":"b29wcwo="})",
        R"(term-data {"id":ID,"data":"/wDkuA=="})", R"(term-exit {"id":ID,"code":3})"}},
      {"status after end of file, last status wins, stream ends", {eof, status(1), status(0)}, true,
       {R"(term-exit {"id":ID,"code":0})"}},
      {"close before any status", {data("x"), closed, data("late"), status(5)}, false,
       {R"(term-data {"id":ID,"data":"eA=="})", R"(term-exit {"id":ID,"code":null})"}},
      {"connection gone", {}, true, {R"(term-exit {"id":ID,"code":null})"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::uint32_t id = open();
    auto ch = conn_.channel(i);
    for (const auto& m : cases[i].script) ch->feed(m);
    if (cases[i].end_stream) ch->end();
    auto got = events_until_exit(id);
    std::this_thread::sleep_for(20ms);  // nothing may follow the exit
    got = events_until_exit(id);
    std::vector<std::string> want;
    for (std::string e : cases[i].events) want.push_back(e.replace(e.find("ID"), 2, std::to_string(id)));
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(terms(), cases.size());  // the reader leaves the entries alone
}

// A reader that runs apart from the workers hands small output over where it runs and has large
// pieces encoded on a worker: the terminal's output still reaches the host whole and in order.
TEST_F(Term, SmallAndLargeOutputOfAReaderApartFromTheWorkersKeepTheirOrder) {
  asio::io_context session_loop;
  auto guard = asio::make_work_guard(session_loop);
  std::thread session_thread([&] { session_loop.run(); });
  conn_.reader_ex = session_loop.get_executor();
  std::uint32_t id = open();
  auto ch = conn_.channel(0);

  // The workers are all busy while the output comes: a large piece waits for one, and what
  // follows it must wait too.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  for (int i = 0; i < 4; ++i)
    asio::post(rt_.executor(), [&busy, released] {
      ++busy;
      released.wait();
    });
  while (busy.load() < 4) std::this_thread::sleep_for(1ms);
  const std::vector<std::string> pieces = {"a", std::string(64 << 10, 'B'), "c", std::string(5000, 'D'), "e",
                                           std::string(4096, 'F'), std::string(4095, 'g'), "h"};
  for (const auto& p : pieces) ch->feed(ChannelMsg{Kind::Data, p, 0});
  ch->feed(ChannelMsg{Kind::Close, {}, 0});
  std::this_thread::sleep_for(50ms);
  release.set_value();
  auto got = events_until_exit(id);
  guard.reset();
  session_thread.join();
  ASSERT_EQ(got.size(), pieces.size() + 1);
  std::vector<std::string> texts;
  for (auto& [name, payload] : host_.events())
    if (name == "term-data" && payload["id"] == id) texts.push_back(*base64::decode(payload["data"].get<std::string>()));
  EXPECT_EQ(texts, pieces);
  EXPECT_EQ(got.back(), "term-exit {\"id\":" + std::to_string(id) + ",\"code\":null}");
}

TEST_F(Term, WritesReachTheChannelWholeAndInPageOrder) {
  std::uint32_t id = open();
  auto ch = conn_.channel(0);
  ch->jitter = true;  // every send takes a random while
  std::string want;
  std::vector<std::future<Outcome>> answers;
  for (int i = 0; i < 300; ++i) {
    std::string piece = "echo " + std::to_string(i) + (i % 7 == 0 ? std::string(5000, 'x') : "") + "\n";
    want += piece;
    answers.push_back(write(id, piece));
  }
  answers.push_back(write(id, ""));  // empty: answered, nothing sent
  for (auto& a : answers) {
    Outcome o = answer(std::move(a));
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(o.value.is_null());
  }
  EXPECT_EQ(ch->written(), want);
  EXPECT_EQ(ch->writes(), 300);
}

TEST_F(Term, TerminalWaitingForWindowHoldsUpNoOther) {
  std::uint32_t a = open(), b = open();
  conn_.channel(0)->stall = true;
  auto stuck = write(a, "paste");
  auto queued = write(a, "more");
  EXPECT_TRUE(answer(write(b, "ls\n")).ok);
  EXPECT_EQ(resize(b, 100, 30), nullptr);
  EXPECT_EQ(close(b), nullptr);
  EXPECT_EQ(stuck.wait_for(10ms), std::future_status::timeout);
  conn_.channel(0)->stall = false;
  EXPECT_TRUE(answer(std::move(stuck)).ok);
  EXPECT_TRUE(answer(std::move(queued)).ok);
  EXPECT_EQ(conn_.channel(0)->written(), "pastemore");
  EXPECT_EQ(conn_.channel(1)->written(), "ls\n");
}

TEST_F(Term, ReaderWaitsWhileThePageHoldsItsOutput) {
  // Terminal 1's page has parsed nothing yet; terminal 2's keeps up.
  host_.hold_output(1, true);
  std::uint32_t held = open(), other = open();
  auto ch = conn_.channel(0);
  const std::size_t piece = 64 * 1024, bound = term::OutputBudget::kBound;
  std::string fed;
  for (int i = 0; i < 40; ++i) {
    std::string bytes(piece, static_cast<char>('a' + i % 26));
    bytes[0] = static_cast<char>(i);  // every piece tells where it belongs
    fed += bytes;
    ch->feed({Kind::Data, std::move(bytes), 0});
  }
  ch->feed({Kind::ExitStatus, {}, 0});
  ch->feed({Kind::Close, {}, 0});

  auto count = [&](std::uint32_t id, const std::string& name) {
    std::size_t n = 0;
    for (auto& [event, payload] : host_.events()) n += event == name && payload["id"] == id;
    return n;
  };
  // Only what fits in the bound goes out; the rest stays queued in the channel.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       count(held, "term-data") < bound / piece && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // room for whatever else would go out
  EXPECT_EQ(count(held, "term-data"), bound / piece);

  // Meanwhile the other terminal's output flows and the held one still takes keystrokes.
  conn_.channel(1)->feed({Kind::Data, "echo\r\n", 0});
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       count(other, "term-data") == 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(count(other, "term-data"), 1u);
  EXPECT_TRUE(answer(write(held, "\x03")).ok);
  EXPECT_EQ(ch->written(), "\x03");
  EXPECT_EQ(count(held, "term-data"), bound / piece);

  // As the page takes its output the rest follows, whole and in order, the exit last.
  std::string got, last;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       last != "term-exit" && std::chrono::steady_clock::now() < deadline;) {
    host_.release_output(held);
    std::this_thread::sleep_for(1ms);
    got.clear();
    for (auto& [event, payload] : host_.events()) {
      if (payload["id"] != held) continue;
      last = event;
      if (event == "term-data") got += *base64::decode(payload["data"].get<std::string>());
    }
  }
  EXPECT_EQ(last, "term-exit");
  EXPECT_EQ(got.size(), fed.size());
  EXPECT_TRUE(got == fed) << "output lost or reordered";
}

TEST_F(Term, ShortMessagesEachCountAtLeastTheirWeightAgainstTheBound) {
  // A flood that comes one short packet at a time: while the page takes nothing, only as many
  // messages go out as the bound holds at their least weight; then the rest follows whole.
  host_.hold_output(1, true);
  std::uint32_t id = open();
  auto ch = conn_.channel(0);
  const std::size_t per = term::OutputBudget::kBound / term::OutputBudget::kMessageWeight;
  std::string fed;
  auto feed = [&](std::size_t i) {
    std::string bytes = "y\r\ny\r\n" + std::to_string(i) + "\r\n";
    fed += bytes;
    ch->feed_when_room({Kind::Data, std::move(bytes), 0});
  };
  std::size_t i = 0;
  for (; i < per + 32; ++i) feed(i);  // fewer than the inbox holds beyond the bound
  auto output = [&](std::size_t* events) {
    std::string got;
    for (auto& [event, payload] : host_.events())
      if (event == "term-data" && payload["id"] == id) {
        got += *base64::decode(payload["data"].get<std::string>());
        if (events) ++*events;
      }
    return got;
  };
  std::size_t events = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    events = 0;
    output(&events);
    if (events >= per) break;
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);  // room for whatever else would go out
  events = 0;
  output(&events);
  EXPECT_EQ(events, per);

  for (; i < 4 * per; ++i) {
    host_.release_output(id);
    feed(i);
  }
  ch->feed_when_room({Kind::Close, {}, 0});
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       output(nullptr).size() < fed.size() && std::chrono::steady_clock::now() < deadline;) {
    host_.release_output(id);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(output(nullptr) == fed) << "output lost or reordered";
}

TEST_F(Term, WhatWaitsAheadOfAnEchoIsSharedByTheStreamingTerminals) {
  // Four terminals print far more than their page has taken; a fifth, idle one types a key.
  // The page takes output in the order it was handed over, so everything the four have in
  // flight is ahead of that key's echo: together they keep to one bound, not one each.
  constexpr int kBusy = 4;
  const std::size_t piece = 64 * 1024;
  std::vector<std::uint32_t> busy;
  std::vector<std::string> fed(kBusy);
  for (int t = 0; t < kBusy; ++t) {
    busy.push_back(open());
    host_.hold_output(busy.back(), true);
  }
  auto output = [&](std::uint32_t id) {
    std::string got;
    for (auto& [event, payload] : host_.events())
      if (event == "term-data" && payload["id"] == id) got += *base64::decode(payload["data"].get<std::string>());
    return got;
  };
  std::uint32_t idle = open();
  // All four under way before the flood (one that streamed alone first would have held the
  // whole bound, and a held page never gives it back).
  for (int t = 0; t < kBusy; ++t) {
    fed[t] = "<";
    conn_.channel(t)->feed({Kind::Data, "<", 0});
  }
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    bool all = true;
    for (auto id : busy) all = all && output(id) == "<";
    if (all) break;
    std::this_thread::sleep_for(1ms);
  }
  for (int t = 0; t < kBusy; ++t) {
    auto ch = conn_.channel(t);
    for (int i = 0; i < 12; ++i) {
      std::string bytes(piece, static_cast<char>('a' + t));
      bytes[0] = static_cast<char>(i);
      fed[t] += bytes;
      ch->feed({Kind::Data, std::move(bytes), 0});
    }
    ch->feed({Kind::Close, {}, 0});
  }
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    bool all = true;
    for (auto id : busy) all = all && output(id).size() > piece;
    if (all) break;
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);  // room for whatever else would go out
  std::size_t ahead = 0;
  for (auto id : busy) {
    std::size_t n = output(id).size();
    EXPECT_GE(n, piece) << "terminal " << id << " got nothing out";
    ahead += n;
  }
  EXPECT_LE(ahead, term::OutputPool::kBound + kBusy * piece);

  // The pool is full, and the idle terminal's echo still goes out at once.
  conn_.channel(kBusy)->feed({Kind::Data, "x", 0});
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       output(idle).empty() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(output(idle), "x");

  // As the page catches up, every terminal's output follows whole and in order.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    for (auto id : busy) host_.release_output(id);
    std::this_thread::sleep_for(1ms);
    std::size_t exits = 0;
    for (auto& [event, payload] : host_.events()) exits += event == "term-exit";
    if (exits == busy.size()) break;
  }
  for (int t = 0; t < kBusy; ++t)
    EXPECT_TRUE(output(busy[t]) == fed[t]) << "terminal " << busy[t] << ": " << output(busy[t]).size() << " of "
                                           << fed[t].size() << " bytes, or out of order";
}

TEST(OutputPool, BusyTerminalsShareTheBoundAndAnIdleOneNeverWaits) {
  Runtime rt{2, 1};
  auto pool = std::make_shared<term::OutputPool>(100);
  auto a = pool->budget(), b = pool->budget();
  testing::run_sync(rt, a->take(60));
  testing::run_sync(rt, a->take(40));   // alone: the whole bound
  testing::run_sync(rt, b->take(500));  // nothing of b's in flight: it goes, however full
  b->give_back(500);
  testing::run_sync(rt, b->take(10));  // b has 10 in flight: a and b share the bound
  auto next = asio::co_spawn(rt.executor(), a->take(1), asio::use_future);
  EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout);  // a's share is half now
  a->give_back(40);                                              // 60 left: still over half
  EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout);
  b->give_back(10);  // b idle again: a has the whole bound
  EXPECT_EQ(next.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(a->in_flight(), 61u);
  EXPECT_EQ(b->in_flight(), 0u);
}

TEST(OutputPool, TheBoundFollowsThePaceOfAFrontEndThatHoldsTheReadersBack) {
  Runtime rt{2, 1};
  using Clock = term::OutputPool::Clock;
  Clock::time_point now{};
  auto pool = std::make_shared<term::OutputPool>(1024 * 1024, [&now] { return now; });
  auto budget = pool->budget();
  constexpr std::size_t piece = 64 * 1024;
  // Sends pieces until one has to wait for room; returns that one.
  auto fill = [&]() -> std::future<void> {
    for (;;) {
      auto next = asio::co_spawn(rt.executor(), budget->take(piece), asio::use_future);
      // Not done at once: it waits for room, or a busy machine has not run it yet.
      if (next.wait_for(20ms) == std::future_status::timeout &&
          (budget->in_flight() + piece > pool->bound() || next.wait_for(10s) == std::future_status::timeout))
        return next;
    }
  };
  // The front end takes `n` bytes, `after` after its last take.
  auto take = [&](std::size_t n, Clock::duration after) {
    now += after;
    budget->give_back(n);
  };

  // Unheld, slow output leaves the bound alone: nothing waited for the front end.
  for (int i = 0; i < 5; ++i) {
    testing::run_sync(rt, budget->take(100));
    take(100, 200ms);
  }
  EXPECT_EQ(pool->bound(), 1024u * 1024);

  // The front end takes 128 KiB every 100 ms (1.25 MiB/s): an eighth of a second of that stays
  // in flight, and the waiting reader goes on only once less than that is.
  auto waiting = fill();  // 1 MiB in flight
  for (int i = 0; i < 4; ++i) take(2 * piece, 100ms);
  EXPECT_EQ(pool->bound(), 160u * 1024);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);  // 512 KiB in flight
  for (int i = 0; i < 4; ++i) take(2 * piece, 100ms);
  EXPECT_EQ(waiting.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(budget->in_flight(), piece);
  // Slower still: never under the least bound.
  take(piece, 2s);
  EXPECT_EQ(pool->bound(), term::OutputPool::kLeast);

  // A front end that takes all it has at once, again and again, gets the whole bound back.
  for (int i = 0; i < 10; ++i) {
    waiting = fill();
    take(budget->in_flight(), 10ms);
    ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  }
  EXPECT_EQ(pool->bound(), 1024u * 1024);
  waiting = fill();
  EXPECT_GE(budget->in_flight(), 1024u * 1024 - piece);
  take(budget->in_flight(), 10ms);
  EXPECT_EQ(waiting.wait_for(1s), std::future_status::ready);
}

// A terminal's channel window follows its pool's bound: narrow while the front end takes the
// output slowly, the whole again once it takes it quickly.
TEST_F(Term, TheChannelWindowFollowsThePoolsBound) {
  using Clock = term::OutputPool::Clock;
  Clock::time_point now{};
  auto pool = std::make_shared<term::OutputPool>(term::kWindow, [&now] { return now; });
  auto ch = std::make_shared<FakeChannel>(rt_.executor());
  asio::co_spawn(rt_.executor(), term::read_output(host_, ch, 9, pool->budget()), asio::detached);
  auto data_events = [&] {
    std::size_t n = 0;
    for (auto& [event, payload] : host_.events()) n += event == "term-data" && payload["id"] == 9;
    return n;
  };
  auto send = [&](std::size_t events) {
    ch->feed({Kind::Data, "x", 0});
    for (auto end = std::chrono::steady_clock::now() + 5s; data_events() < events && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
  };
  send(1);
  EXPECT_TRUE(ch->windows().empty());  // as opened

  // Another terminal of the pool meets a front end that takes 128 KiB every 100 ms.
  auto other = pool->budget();
  constexpr std::size_t piece = 64 * 1024;
  auto fill = [&]() -> std::future<void> {  // until a piece has to wait for room
    for (;;) {
      auto next = asio::co_spawn(rt_.executor(), other->take(piece), asio::use_future);
      if (next.wait_for(20ms) == std::future_status::timeout &&
          (other->in_flight() + piece > pool->bound() || next.wait_for(10s) == std::future_status::timeout))
        return next;
    }
  };
  auto waiting = fill();
  for (int i = 0; i < 8; ++i) {
    now += 100ms;
    other->give_back(2 * piece);
  }
  ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  ASSERT_LT(pool->bound(), term::kWindow);
  send(2);
  EXPECT_EQ(ch->windows(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(pool->bound())});

  // It takes everything at once from now on.
  for (int i = 0; i < 10; ++i) {
    waiting = fill();
    now += 10ms;
    other->give_back(other->in_flight());
    ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  }
  ASSERT_EQ(pool->bound(), term::kWindow);
  send(3);
  EXPECT_EQ(ch->windows().back(), term::kWindow);
  other->give_back(other->in_flight());
  ch->feed({Kind::Close, {}, 0});
  events_until_exit(9);
}

TEST(OutputBudget, OneLargeMessagePassesAnEmptyBudgetAndWaitsForTheNext) {
  Runtime rt{2, 1};
  auto budget = std::make_shared<term::OutputBudget>(100);
  testing::run_sync(rt, budget->take(500));  // larger than the bound, nothing in flight
  auto next = asio::co_spawn(rt.executor(), budget->take(10), asio::use_future);
  EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout);
  budget->give_back(450);  // 50 left in flight, under the bound
  EXPECT_EQ(next.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(budget->in_flight(), 60u);
  budget->give_back(60);
  EXPECT_EQ(budget->in_flight(), 0u);
}

TEST_F(Term, UnknownClosedAndDroppedIds) {
  const ojson closed_msg = AppError::msg("终端已关闭").to_json();
  // Never opened.
  EXPECT_EQ(answer(write(9, "x")).value, closed_msg);
  EXPECT_EQ(resize(9, 80, 24), nullptr);
  EXPECT_EQ(close(9), nullptr);

  // Closed: removed, one close request; afterwards the id is unknown everywhere.
  std::uint32_t id = open();
  auto ch = conn_.channel(0);
  EXPECT_EQ(close(id), nullptr);
  EXPECT_EQ(close(id), nullptr);
  EXPECT_EQ(ch->calls(), (std::vector<std::string>{"pty xterm-256color 80x24", "shell", "close"}));
  EXPECT_EQ(answer(write(id, "x")).value, closed_msg);
  EXPECT_EQ(resize(id, 80, 24), nullptr);
  EXPECT_EQ(ch->written(), "");

  // Dropped the way a disconnect drops a device's terminals: erased, no close request.
  std::uint32_t other = open();
  testing::run_sync(rt_, app_.terms.lock())->erase(other);
  EXPECT_EQ(answer(write(other, "x")).value, closed_msg);
  EXPECT_EQ(conn_.channel(1)->calls(), (std::vector<std::string>{"pty xterm-256color 80x24", "shell"}));

  // After the shell ended the terminal is still there until closed.
  std::uint32_t ended = open();
  conn_.channel(2)->feed({Kind::ExitStatus, {}, 0});
  conn_.channel(2)->feed({Kind::Close, {}, 0});
  events_until_exit(ended);
  EXPECT_TRUE(answer(write(ended, "x")).ok);
  EXPECT_EQ(close(ended), nullptr);
  EXPECT_EQ(conn_.channel(2)->calls().back(), "close");
}

TEST_F(Term, ResizeHasNoFloorAndFailuresAreSsh) {
  std::uint32_t id = open();
  auto ch = conn_.channel(0);
  EXPECT_EQ(resize(id, 10, 2), nullptr);
  EXPECT_EQ(ch->calls().back(), "resize 10x2");

  ch->fail_write = true;
  Outcome o = answer(write(id, "x"));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.value, AppError::ssh("write failed").to_json());
  ch->fail_write = false;
  EXPECT_TRUE(answer(write(id, "y")).ok);  // the entry stayed
  EXPECT_EQ(ch->written(), "y");
}

TEST_F(Term, ReplacedIdKeepsTheNewerTerminal) {
  // After the counter wraps, an id still in use is taken over by the new terminal.
  app_.next_term_id = 4294967295u;
  EXPECT_EQ(open(), 0u);
  app_.next_term_id = 4294967295u;
  EXPECT_EQ(open(), 0u);
  EXPECT_EQ(terms(), 1u);
  EXPECT_TRUE(answer(write(0, "new")).ok);
  EXPECT_EQ(conn_.channel(0)->written(), "");
  EXPECT_EQ(conn_.channel(1)->written(), "new");
}

}  // namespace
}  // namespace quorvel
