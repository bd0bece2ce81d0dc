// Remote files through the device lab: SFTP sessions on real connections.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "conn/grant.hpp"
#include "conn/session.hpp"
#include "error/app_error.hpp"
#include "files/open.hpp"
#include "lab/device_lab.hpp"
#include "support/recording_host.hpp"
#include "util/runtime.hpp"

namespace quorvel {
namespace {

using testing::run_sync;

// Checks what files::open gives on a live connection, on a channel where something else answers,
// and on a connection already closed. The tests share one device lab, while each gets a fresh
// runtime on which run_sync drives the coroutines to their end. A test calls connect() first and
// hands the result to files::open.
class FilesOpenLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab_ = new lab::DeviceLab(); }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }

  std::shared_ptr<conn::Conn> connect(const std::string& device) {
    auto kp = conn::key_pair_from_seed(conn::random_seed());
    // The public half goes into the grant before the private half is moved into the session, and a
    // fresh seed gives every call its own pair.
    return run_sync(rt_, conn::connect_session(lab_->grant(kp.public_text, device), std::move(kp.private_key)));
  }

  Runtime rt_{4};
  static lab::DeviceLab* lab_;
};
lab::DeviceLab* FilesOpenLab::lab_ = nullptr;

TEST_F(FilesOpenLab, StartsTheClientOnASubsystemChannel) {
  auto c = connect("mac");
  // The coroutine reads `c` through the closure, a temporary that lives until the end of this full
  // expression; run_sync blocks within it, so the capture stays valid.
  auto home = run_sync(rt_, [&]() -> awaitable<std::string> {
    auto s = co_await files::open(c);
    EXPECT_EQ(s->timeout(), files::SftpSession::kOpenTimeout);
    // OpenSSH's server offers the limits extension, and the client takes its figures.
    EXPECT_GT(s->limits().max_packet, 0u);
    auto h = co_await s->realpath(".");
    co_await s->close();
    co_return h;
  }());
  // "." resolves to the session's starting directory, expected to be the home of the user running
  // this test.
  EXPECT_EQ(home, std::string(::getpwuid(::getuid())->pw_dir));
  // Each call is a session of its own.
  auto two = run_sync(rt_, [&]() -> awaitable<bool> {
    auto a = co_await files::open(c);
    auto b = co_await files::open(c);
    co_return a.get() != b.get() && !a->is_closed() && !b->is_closed();
  }());
  EXPECT_TRUE(two);
}

TEST_F(FilesOpenLab, SomethingElseOnTheChannelIsAnSftpFailure) {
  // The password-change device runs its notice script instead of any subsystem.
  lab_->set_password_changed(false);
  auto c = connect("pwchange");
  auto t0 = std::chrono::steady_clock::now();
  try {
    run_sync(rt_, files::open(c));
    FAIL() << "no failure";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Sftp) << e.detail();
  }
  // The failure must come within the open timeout, with two seconds to spare for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, files::SftpSession::kOpenTimeout + std::chrono::seconds(2));
}

TEST_F(FilesOpenLab, AClosedConnectionIsAnSshFailure) {
  auto c = connect("mac");
  run_sync(rt_, c->disconnect());
  try {
    run_sync(rt_, files::open(c));
    FAIL() << "no failure";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Ssh) << e.detail();
  }
}

}  // namespace
}  // namespace quorvel
