// The account commands through App against the test portal: status, devices, sign_out,
// staying signed in across a restart, and a change of portal address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "api/api.hpp"
#include "api/commands.hpp"
#include "app/app.hpp"
#include "app/portal.hpp"
#include "error/app_error.hpp"
#include "lab/portal.hpp"
#include "support/recording_host.hpp"

namespace quorvel {
namespace {

using nlohmann::json;
using testing::run_sync;

// The reply as the page receives it: the result's JSON text, or the error's JSON string.
std::string reply(Runtime& rt, awaitable<nlohmann::ordered_json> op) {
  try {
    return run_sync(rt, std::move(op)).dump();
  } catch (const AppError& e) {
    // Both branches return JSON text, so a string error keeps its quotes: the signed-out error
    // reads "SIGNED_OUT" with them, which is why the expected values are raw strings. Exceptions
    // of other types pass through and fail the test.
    return e.to_json().dump();
  }
}

// Members are destroyed in reverse order, so app goes before the runtime it was built on. SetUp
// gives the host its directory before use(), because cmd_set_portal works through both the app and
// the host.
class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    dir = std::filesystem::temp_directory_path() / ("quorvel-account-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    host.set_config_dir(dir);
    app = std::make_unique<App>(rt);
    use(portal.address());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void use(const std::string& address) { run_sync(rt, cmd_set_portal(*app, host, address)); }
  // Stands in for a browser sign-in: the refresh token is stored under the portal's address, the
  // account name the tests read back later. No access token is stored, so the first command has to
  // refresh.
  void seed(lab::TestPortal& p) { host.keychain().set("Quorvel Desktop", p.address(), p.tokens()["refresh_token"]); }
  std::string status() { return reply(rt, cmd_status(*app, host)); }

  lab::TestPortal portal;
  Runtime rt{2};
  quorvel::testing::RecordingHost host;
  std::filesystem::path dir;
  std::unique_ptr<App> app;
};

// Compared as text, so the order of the keys counts as well as their values.
const std::string kMe =
    R"({"grant":{"deviceName":"测试机"},"team":"测试团队","user":{"email":"user@example.test","name":"测试用户"}})";

TEST_F(AccountCommands, StatusDevicesAndSignOut) {
  EXPECT_EQ(status(), R"("SIGNED_OUT")");
  EXPECT_TRUE(portal.log().empty()) << "signed out: nothing is asked of the portal";

  seed(portal);
  EXPECT_EQ(status(), kMe) << "members in ascending key order, the refresh done by the first request";
  // The keys are shuffled, "model" is absent and "unknown" is extra. The reply below has its own
  // fixed key order, fills in "model":null and drops the extra member.
  portal.set_state({{"devices", {{{"reason", "租期已满"}, {"available", false}, {"account", "dev"}, {"online", true},
                                  {"leaseStatus", "expired"}, {"chip", "M2"}, {"assetNo", "QV-0007"},
                                  {"leaseId", "lease/7"}, {"unknown", {{"x", 1}}}}}}});
  EXPECT_EQ(reply(rt, cmd_devices(*app, host)),
            R"([{"leaseId":"lease/7","assetNo":"QV-0007","model":null,"chip":"M2","leaseStatus":"expired","online":true,"account":"dev","available":false,"reason":"租期已满"}])");
  // A 204 carries no body. The device list needs an array and turns the missing value into an
  // error, while status hands it on as null.
  portal.script({{{"method", "GET"}, {"path", "/api/v1/app/devices"}, {"status", 204}}});
  EXPECT_EQ(reply(rt, cmd_devices(*app, host)), R"("invalid type: null, expected a sequence")");
  portal.script({{{"method", "GET"}, {"path", "/api/v1/app/me"}, {"status", 204}}});
  EXPECT_EQ(status(), "null");

  EXPECT_EQ(reply(rt, cmd_sign_out(*app, host)), "null");
  EXPECT_EQ(portal.count("POST /api/v1/app/sign-out"), 1);
  EXPECT_EQ(host.keychain().get("Quorvel Desktop", portal.address()), std::nullopt);
  EXPECT_EQ(status(), R"("SIGNED_OUT")");
  EXPECT_EQ(reply(rt, cmd_devices(*app, host)), R"("SIGNED_OUT")");
}

TEST_F(AccountCommands, SignOutWithAPortalThatCannotBeReachedStillSignsOutHere) {
  seed(portal);
  EXPECT_EQ(status(), kMe);
  // The address still serves as the keychain key after the stop, so the check below can look for
  // the item.
  portal.stop();
  EXPECT_EQ(reply(rt, cmd_sign_out(*app, host)), "null");
  EXPECT_EQ(host.keychain().get("Quorvel Desktop", portal.address()), std::nullopt);
  EXPECT_EQ(status(), R"("SIGNED_OUT")");
}

TEST_F(AccountCommands, ARestartStaysSignedInAndEachPortalKeepsItsOwnSignIn) {
  seed(portal);
  EXPECT_EQ(status(), kMe);
  // A new start: a new App (empty token slot) over the same keychain and portal file.
  app = std::make_unique<App>(rt);
  // Taken after the restart but before any command, so the refresh done by the first status is
  // already counted and only the new App's own refresh can add one.
  const int refreshes = portal.grants("refresh_token");
  EXPECT_EQ(status(), kMe);
  EXPECT_EQ(portal.grants("refresh_token"), refreshes + 1) << "the stored refresh token buys a new access token";

  lab::TestPortal other;
  use(other.address());
  EXPECT_EQ(status(), R"("SIGNED_OUT")") << "another portal address has no sign-in";
  EXPECT_TRUE(other.log().empty());
  EXPECT_TRUE(host.keychain().get("Quorvel Desktop", portal.address()).has_value()) << "the old item stays";

  use(portal.address());
  EXPECT_EQ(status(), kMe) << "changing back signs in silently";
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// A front end whose browser cannot be opened.
class NoBrowserHost : public quorvel::testing::RecordingHost {
 public:
  using RecordingHost::RecordingHost;
  void open_url(const std::string&) override { throw AppError::msg("no handler for http"); }
};

TEST_F(AccountCommands, SignInOpensTheBrowserThenFocusesTheWindow) {
  // Spawned rather than run with run_sync: sign-in finishes only after the callback has been
  // fetched, and this thread has to play the browser meanwhile.
  auto done = asio::co_spawn(rt.executor(), cmd_sign_in(*app, host), asio::use_future);
  // Waits at most 100 × 50 ms = 5 s for the URL; the assertion after it guards the index
  // urls()[0].
  for (int i = 0; i < 100 && host.urls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(host.urls().size(), 1u);
  EXPECT_EQ(host.focused(), 0);
  auto at_portal = lab::http_url(host.urls()[0]);
  ASSERT_EQ(at_portal.status, 302);
  EXPECT_EQ(lab::http_url(at_portal.headers.at("location")).status, 200);
  // get() blocks until the command has ended and rethrows its exception, so the focus count read
  // next is final.
  EXPECT_EQ(done.get()["team"], "测试团队");
  EXPECT_EQ(host.focused(), 1);
  EXPECT_TRUE(host.keychain().get("Quorvel Desktop", portal.address()).has_value());

  NoBrowserHost blind(dir);
  // The host's own message is kept behind the command's prefix, so the page can show why the
  // browser did not open.
  EXPECT_EQ(reply(rt, cmd_sign_in(*app, blind)), R"("无法打开浏览器：no handler for http")");
}

}  // namespace
}  // namespace quorvel
