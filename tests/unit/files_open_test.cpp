// How files::open reports the failures of the channel it asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/app_error.hpp"
#include "files/open.hpp"
#include "support/recording_host.hpp"
#include "util/runtime.hpp"

namespace quorvel {
namespace {

// Waits until the runtime ends: an answer the device never gives.
awaitable<void> never() {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await forever.async_wait(asio::use_awaitable);
}

struct StubChannel : conn::Channel {
  bool refuse = false;
  bool silent = false;  // the subsystem request gets no answer
  bool closed = false;
  awaitable<void> request_pty(const std::string&, std::uint32_t, std::uint32_t) override { co_return; }
  awaitable<void> request_shell() override { co_return; }
  awaitable<void> request_exec(const std::string&) override { co_return; }
  awaitable<void> request_subsystem(const std::string&) override {
    if (refuse) throw AppError::ssh("Channel request subsystem failed");
    if (silent) co_await never();
  }
  awaitable<void> window_change(std::uint32_t, std::uint32_t) override { co_return; }
  awaitable<void> write(std::string_view) override { co_return; }
  awaitable<void> send_eof() override { co_return; }
  awaitable<void> close() override {
    closed = true;
    co_return;
  }
  awaitable<std::optional<conn::ChannelMsg>> read() override { co_return std::nullopt; }
};

struct StubConn : conn::Conn {
  std::shared_ptr<StubChannel> channel = std::make_shared<StubChannel>();
  bool no_channel = false;
  bool unconfirmed = false;  // the channel's open gets no answer
  bool gone = false;
  awaitable<std::shared_ptr<conn::Channel>> open_channel(std::uint32_t) override {
    if (no_channel) throw AppError::ssh("channel open failed");
    if (unconfirmed) co_await never();
    co_return channel;
  }
  awaitable<void> disconnect() override { co_return; }
  bool is_closed() const override { return gone; }
  std::chrono::system_clock::time_point expires() const override { return {}; }
  bool needs_password_change() const override { return false; }
};

TEST(FilesOpen, FailureKinds) {
  struct Case {
    const char* what;
    bool no_channel, refuse, gone;
    AppError::Kind kind;
  } cases[] = {
      {"no channel", true, false, false, AppError::Kind::Ssh},
      {"subsystem refused", false, true, false, AppError::Kind::Sftp},
      {"connection ended under the request", false, true, true, AppError::Kind::Ssh},
      // The channel ends before the server's version: the client's own failure.
      {"no server behind the channel", false, false, false, AppError::Kind::Sftp},
  };
  Runtime rt{2};
  for (const auto& c : cases) {
    auto shared = std::make_shared<StubConn>();
    StubConn& conn = *shared;
    conn.no_channel = c.no_channel;
    conn.channel->refuse = c.refuse;
    conn.gone = c.gone;
    try {
      testing::run_sync(rt, files::open(shared));
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.detail();
    }
    if (c.refuse && !c.gone) {
      EXPECT_TRUE(conn.channel->closed) << c.what;
    }
  }
}

// A device that keeps the connection but leaves a step of the opening unanswered: the opening
// fails with "Timeout" once the opening time-out has passed, whichever step it waits in.
TEST(FilesOpen, AnOpeningLeftUnansweredTimesOutAsAWhole) {
  Runtime rt{2};
  auto unconfirmed = std::make_shared<StubConn>();
  unconfirmed->unconfirmed = true;
  auto silent = std::make_shared<StubConn>();
  silent->channel->silent = true;
  std::pair<const char*, std::shared_ptr<StubConn>> cases[] = {{"channel open", unconfirmed},
                                                              {"subsystem request", silent}};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<std::unique_ptr<files::SftpSession>>> opening;
  for (auto& [what, conn] : cases)
    opening.push_back(asio::co_spawn(rt.executor(), files::open(conn), asio::use_future));
  for (std::size_t i = 0; i < opening.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    // Bounded here so that an opening that waits for ever fails the test instead of hanging it.
    ASSERT_EQ(opening[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
    try {
      opening[i].get();
      ADD_FAILURE() << "opened";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Sftp);
      EXPECT_EQ(e.detail(), "Timeout");
    }
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, files::SftpSession::kOpenTimeout - std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace quorvel
