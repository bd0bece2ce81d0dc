// The connection cache and the device commands, through the test portal of the device lab.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app.hpp"
#include "auth/tokens.hpp"
#include "conn/commands.hpp"
#include "error/app_error.hpp"
#include "lab/device_lab.hpp"
#include "lab/portal.hpp"
#include "support/recording_host.hpp"

namespace quorvel {
namespace {

using testing::run_sync;

// The lab and its portal are shared by the whole suite, so grant counts carry over from test to
// test. Tests either compare with a count taken first or use a lease id of their own. The app, its
// cache and the keychain are new for each test.
class ConnCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab_ = new lab::DeviceLab(); }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(lab_->portal_port(), 0) << "the lab runs without the test portal";
    port_ = static_cast<unsigned short>(lab_->portal_port());
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvel-conn-cache-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::string address = "http://127.0.0.1:" + std::to_string(port_);
    // The temporary stream closes at the end of the statement, so the address is on disk before
    // the app can look for it.
    std::ofstream(dir_ / "portal.txt") << address;
    host_.set_config_dir(dir_);
    auto tokens = lab::http(port_, "POST", "/_test/tokens").json();
    // The account name must be the same string as the address in portal.txt, or the app would find
    // no sign-in for this portal.
    host_.keychain().set(auth::kKeychainService, address, tokens["refresh_token"]);
    // The flag belongs to the shared lab, and the recheck test leaves it set.
    lab_->set_password_changed(false);
  }
  void TearDown() override {
    run_sync(rt_, app_.disconnect_all());
    std::filesystem::remove_all(dir_);
  }

  int grants(const std::string& lease) {
    auto j = lab::http(port_, "GET", "/_lab/grants").json();
    // A lease without a grant has no entry in the count, so it is taken as 0 rather than read as a
    // number.
    return j["count"].contains(lease) ? j["count"][lease].get<int>() : 0;
  }
  void set_lease(nlohmann::json conf) { lab::http(port_, "POST", "/_lab/lease", conf); }
  std::shared_ptr<conn::Conn> conn(const std::string& lease) { return run_sync(rt_, app_.conn(host_, lease)); }
  // (Locks are taken into named variables: GCC 12 mishandles temporaries inside co_await.)
  std::size_t cached() {
    // The closure is a temporary that holds the captures. That works because run_sync blocks until
    // the coroutine is done, within the same full expression.
    return run_sync(rt_, [&]() -> awaitable<std::size_t> {
      auto c = co_await app_.conns.lock();
      co_return c->size();
    }());
  }

  static lab::DeviceLab* lab_;
  unsigned short port_ = 0;
  std::filesystem::path dir_;
  testing::RecordingHost host_;
  Runtime rt_{4};
  App app_{rt_};
};
lab::DeviceLab* ConnCache::lab_ = nullptr;

TEST_F(ConnCache, ReusesAUsableConnection) {
  int before = grants("mac");
  auto a = conn("mac");
  auto b = conn("mac");
  // Both pointers are held, so equal addresses mean one connection and not memory that was used
  // again.
  EXPECT_EQ(a, b);
  EXPECT_EQ(grants("mac"), before + 1);
}

TEST_F(ConnCache, ConcurrentCallsMakeOneGrantAndOneConnection) {
  // A lease id of its own starts at no grants, so the count below can be the plain number 1.
  set_lease({{"id", "together"}});
  const std::string lease = "together";  // outlives both calls, which take it by reference
  // Both calls are under way before either result is awaited, so they overlap on the runtime's
  // four threads.
  auto one = asio::co_spawn(rt_.executor(), app_.conn(host_, lease), asio::use_future);
  auto two = asio::co_spawn(rt_.executor(), app_.conn(host_, lease), asio::use_future);
  EXPECT_EQ(one.get(), two.get());
  EXPECT_EQ(grants("together"), 1);
}

TEST_F(ConnCache, ACertificateEndingWithin120SecondsIsNeverReused) {
  // The second validity sits on the limit: it ends 120 s after signing, and connecting has used up
  // part of that by the time reuse is decided.
  for (const char* validity : {"-1m:+100s", "-1m:+120s"}) {
    SCOPED_TRACE(validity);
    std::string lease = std::string("short") + validity;
    set_lease({{"id", lease}, {"validity", validity}});
    auto a = conn(lease);
    auto b = conn(lease);
    EXPECT_NE(a, b);
    EXPECT_FALSE(a->usable());
    EXPECT_EQ(grants(lease), 2);
  }
}

TEST_F(ConnCache, ASessionEndedByTheServerIsReplaced) {
  auto a = conn("mac");
  run_sync(rt_, [&]() -> awaitable<void> {
    auto ch = co_await a->open_channel();
    // The parent of the command's shell is the sshd process of this session, so killing it ends
    // the connection from the server's side.
    std::string cmd = "kill -TERM $PPID";
    co_await ch->request_exec(cmd);
    while (co_await ch->read()) {
    }
  }());
  // The client notices the end in its own time; this allows 250 × 20 ms = 5 s.
  for (int i = 0; i < 250 && !a->is_closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(a->is_closed());
  auto b = conn("mac");
  EXPECT_NE(a, b);
  EXPECT_FALSE(b->is_closed());
}

TEST_F(ConnCache, AFailedConnectLeavesTheCacheAsItWas) {
  try {
    conn("wrong-host-key");
    ADD_FAILURE() << "connected";
  } catch (const AppError& e) {
    EXPECT_EQ(e.detail(), "这台 Mac 的主机密钥与平台记录的不一致，已中止连接");
  }
  // The app is new in this test, so an empty cache shows that the failed attempt left no entry
  // behind.
  EXPECT_EQ(cached(), 0u);
}

TEST_F(ConnCache, TheGrantRequestCarriesTheEncodedLeaseAndOnlyThePublicKey) {
  // Empties the log, so that the search below finds the request of this test and not one from an
  // earlier test.
  lab::http(port_, "POST", "/_test/reset");
  conn("a b/c");
  auto log = lab::http(port_, "GET", "/_test/log").json();
  nlohmann::json grant;
  for (auto& entry : log)
    if (entry["method"] == "POST" && entry["path"].get<std::string>().find("/session") != std::string::npos) grant = entry;
  ASSERT_FALSE(grant.is_null());
  // The space becomes + and the slash %2F, so the lease id stays a single path segment.
  EXPECT_EQ(grant["path"], "/api/v1/app/devices/a+b%2Fc/session");
  auto body = nlohmann::json::parse(grant["body"].get<std::string>());
  ASSERT_EQ(body.size(), 1u);
  std::string key = body["publicKey"];
  // "ssh-ed25519 " is 12 characters. The key blob is 4 + 11 + 4 + 32 = 51 bytes, which is 68 in
  // base64, and 12 + 68 = 80 leaves no room for a comment or a line break.
  EXPECT_EQ(key.size(), 80u);
  EXPECT_EQ(key.rfind("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI", 0), 0u);
  // Every connection brings its own key.
  run_sync(rt_, cmd_disconnect(app_, host_, "a b/c"));
  conn("a b/c");
  auto keys = lab::http(port_, "GET", "/_lab/grants").json()["keys"];
  // Guards the two indexes below, which would wrap around with fewer than two keys.
  ASSERT_GE(keys.size(), 2u);
  EXPECT_NE(keys[keys.size() - 1], keys[keys.size() - 2]);
}

TEST_F(ConnCache, APortalRefusalOpensNoTunnel) {
  lab::http(port_, "POST", "/_test/script",
            nlohmann::json{{"rules", {{{"method", "POST"}, {"path", "/api/v1/app/devices/mac/session"},
                                       {"status", 403}, {"json", {{"message", "租约已到期"}}}}}}});
  // Taken before the attempt, because the gateway's counter covers the whole suite.
  int before = lab_->gateway_stats()["connections"];
  try {
    conn("mac");
    ADD_FAILURE() << "connected";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "租约已到期");
  }
  EXPECT_EQ(lab_->gateway_stats()["connections"].get<int>(), before);
}

TEST_F(ConnCache, RecheckFollowsThePasswordChange) {
  int before = grants("pwchange");
  // Not changed: the first connection demands it, so a second one is made at once.
  EXPECT_EQ(run_sync(rt_, cmd_recheck(app_, host_, "pwchange")), false);
  EXPECT_EQ(grants("pwchange"), before + 2);
  // A terminal of the device goes with the next recheck.
  auto marked = conn("pwchange");
  ASSERT_TRUE(marked->needs_password_change());
  run_sync(rt_, [&]() -> awaitable<void> {
    // Entries without a terminal behind them are enough, since removal goes by the lease id.
    // Number 8 belongs to another device and has to survive.
    auto t = co_await app_.terms.lock();
    (*t)[7] = term::Entry{"pwchange", nullptr};
    (*t)[8] = term::Entry{"mac", nullptr};
  }());
  lab_->set_password_changed(true);
  EXPECT_EQ(run_sync(rt_, cmd_recheck(app_, host_, "pwchange")), true);
  // One more than before + 2: the conn() call above got the connection the first recheck had left
  // in the cache, so only this recheck asked for a grant.
  EXPECT_EQ(grants("pwchange"), before + 3);
  EXPECT_TRUE(marked->is_closed());  // disconnected
  auto left = run_sync(rt_, [&]() -> awaitable<std::vector<std::uint32_t>> {
    std::vector<std::uint32_t> ids;
    auto t = co_await app_.terms.lock();
    for (auto& [id, e] : *t) ids.push_back(id);
    co_return ids;
  }());
  EXPECT_EQ(left, std::vector<std::uint32_t>{8});
  // Ready and cached: no further connection.
  EXPECT_EQ(run_sync(rt_, cmd_recheck(app_, host_, "pwchange")), true);
  EXPECT_EQ(grants("pwchange"), before + 3);
}

TEST_F(ConnCache, DisconnectRemovesTerminalsAndTheConnection) {
  auto a = conn("mac");
  run_sync(rt_, [&]() -> awaitable<void> {
    auto t = co_await app_.terms.lock();
    (*t)[3] = term::Entry{"mac", nullptr};
  }());
  // Comparing with nullptr checks for a JSON null, the reply of a command that has nothing to
  // return.
  EXPECT_EQ(run_sync(rt_, cmd_disconnect(app_, host_, "mac")), nullptr);
  EXPECT_TRUE(a->is_closed());
  EXPECT_EQ(cached(), 0u);
  EXPECT_TRUE(run_sync(rt_, [&]() -> awaitable<bool> {
    auto t = co_await app_.terms.lock();
    co_return t->empty();
  }()));
  // A lease without a connection: nothing to do, no failure.
  EXPECT_EQ(run_sync(rt_, cmd_disconnect(app_, host_, "never-seen")), nullptr);
  auto b = conn("mac");
  // a is still held, so the new connection cannot have been given the same address by chance.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quorvel
