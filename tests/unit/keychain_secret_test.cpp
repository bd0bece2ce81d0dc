// The Secret Service backend of the keychain, against a real Secret Service. Needs a session
// bus with a secret service on it; ctest runs this under dbus-run-session with gnome-keyring
// (see tests/CMakeLists.txt), elsewhere it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "auth/tokens.hpp"
#include "error/app_error.hpp"
#include "platform/keychain.hpp"

namespace quorvel {
namespace {

class SecretServiceKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "no session bus (run through ctest, which starts one with gnome-keyring)";
    kc = platform::system_keychain();
  }
  std::unique_ptr<platform::Keychain> kc;
  const std::string service = "Quorvel Desktop";
};

TEST_F(SecretServiceKeychain, StoresReplacesAndDeletesOneItemPerAccount) {
  const std::string a = "https://portal-a.example.test", b = "http://127.0.0.1:4100";
  kc->remove(service, a);
  kc->remove(service, b);
  EXPECT_EQ(kc->get(service, a), std::nullopt);

  kc->set(service, a, "refresh-1");
  kc->set(service, b, "refresh-b");
  EXPECT_EQ(kc->get(service, a), "refresh-1");
  kc->set(service, a, "refresh-2 ünïcødé");  // replaces, does not add a second item
  EXPECT_EQ(kc->get(service, a), "refresh-2 ünïcødé");
  EXPECT_EQ(kc->get("another service", a), std::nullopt);

  kc->remove(service, a);
  EXPECT_EQ(kc->get(service, a), std::nullopt);
  EXPECT_EQ(kc->get(service, b), "refresh-b") << "an item of another address is never touched";
  EXPECT_NO_THROW(kc->remove(service, a)) << "removing a missing item is fine";
  kc->remove(service, b);
}

TEST_F(SecretServiceKeychain, TokenOperationsUseTheServiceAndPortalAddress) {
  const std::string portal = "https://portal-c.example.test";
  auth::forget_refresh(*kc, portal);
  EXPECT_EQ(auth::stored_refresh(*kc, portal), std::nullopt);
  auth::store_refresh(*kc, portal, "rt");
  EXPECT_EQ(kc->get("Quorvel Desktop", portal), "rt");
  EXPECT_EQ(auth::stored_refresh(*kc, portal), "rt");
  auth::forget_refresh(*kc, portal);
  EXPECT_EQ(auth::stored_refresh(*kc, portal), std::nullopt);
}

TEST(SecretServiceUnreachable, StoringFailsWithTheUnavailableText) {
  // libsecret keeps its first connection for the whole process, so this runs only where no
  // session bus was given: then a bus address nobody listens on makes the service unreachable.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "a session bus is present";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus", 1);
  auto kc = platform::system_keychain();
  try {
    auth::store_refresh(*kc, "https://portal.example.test", "rt");
    ADD_FAILURE() << "stored without a Secret Service";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display().rfind("钥匙串不可用：", 0), 0u) << e.display();
  }
  EXPECT_EQ(auth::stored_refresh(*kc, "https://portal.example.test"), std::nullopt);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace quorvel
