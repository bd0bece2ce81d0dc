// How files::open reports the failures of the channel it asks for.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "error/app_error.hpp"
#include "files/open.hpp"
#include "support/recording_host.hpp"
#include "util/runtime.hpp"

namespace quorvel {
namespace {

struct StubChannel : conn::Channel {
  bool refuse = false;
  bool closed = false;
  awaitable<void> request_pty(const std::string&, std::uint32_t, std::uint32_t) override { co_return; }
  awaitable<void> request_shell() override { co_return; }
  awaitable<void> request_exec(const std::string&) override { co_return; }
  awaitable<void> request_subsystem(const std::string&) override {
    if (refuse) throw AppError::ssh("Channel request subsystem failed");
    co_return;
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
  bool gone = false;
  awaitable<std::shared_ptr<conn::Channel>> open_channel(std::uint32_t) override {
    if (no_channel) throw AppError::ssh("channel open failed");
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
    StubConn conn;
    conn.no_channel = c.no_channel;
    conn.channel->refuse = c.refuse;
    conn.gone = c.gone;
    try {
      testing::run_sync(rt, files::open(conn));
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.detail();
    }
    if (c.refuse && !c.gone) {
      EXPECT_TRUE(conn.channel->closed) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvel
