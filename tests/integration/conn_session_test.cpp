// Connections through the device lab: tunnel, handshake, host-key check, login, readiness, and
// the channel actor under them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "conn/grant.hpp"
#include "conn/session.hpp"
#include "error/app_error.hpp"
#include "lab/device_lab.hpp"
#include "support/recording_host.hpp"
#include "util/runtime.hpp"

namespace quorvel {
namespace {

using testing::run_sync;

class ConnLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab_ = new lab::DeviceLab(); }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  static lab::DeviceLab& lab() { return *lab_; }

  // Connects to `device` with a grant that `edit` may spoil first.
  std::shared_ptr<conn::Conn> connect(const std::string& device = "mac",
                                      std::function<void(api::Session&)> edit = {}) {
    auto kp = conn::key_pair_from_seed(conn::random_seed());
    auto grant = lab().grant(kp.public_text, device);
    if (edit) edit(grant);
    return run_sync(rt_, conn::connect_session(grant, std::move(kp.private_key)));
  }

  // Runs `command` on a new channel; its standard output and exit status.
  std::pair<std::string, std::optional<std::uint32_t>> exec(conn::Conn& c, const std::string& command) {
    return run_sync(rt_, [&]() -> awaitable<std::pair<std::string, std::optional<std::uint32_t>>> {
      auto ch = co_await c.open_channel();
      co_await ch->request_exec(command);
      std::string out;
      std::optional<std::uint32_t> status;
      while (auto m = co_await ch->read()) {
        if (m->kind == conn::ChannelMsg::Kind::Data) out += m->data;
        if (m->kind == conn::ChannelMsg::Kind::ExitStatus) status = m->exit_status;
        if (m->kind == conn::ChannelMsg::Kind::Close) break;
      }
      co_return std::make_pair(out, status);
    }());
  }

  Runtime rt_{4};
  static lab::DeviceLab* lab_;
};
lab::DeviceLab* ConnLab::lab_ = nullptr;

TEST_F(ConnLab, ConnectsRunsCommandsAndReadsReadiness) {
  auto c = connect();
  EXPECT_FALSE(c->needs_password_change());
  EXPECT_FALSE(c->is_closed());
  auto [out, status] = exec(*c, "echo hello; echo err >&2; exit 3");
  EXPECT_EQ(out, "hello\n");
  EXPECT_EQ(status, 3u);
}

}  // namespace
}  // namespace quorvel
