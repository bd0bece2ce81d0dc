// Pure parts of the connection code: PEM trust lists, URLs and paths, keys and certificates,
// the host-key decision and the readiness rules.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <string>

#include <libssh/libssh.h>

#include "conn/actor.hpp"
#include "conn/grant.hpp"
#include "conn/session.hpp"
#include "conn/tls.hpp"
#include "conn/tunnel.hpp"
#include "error/app_error.hpp"

namespace quorvel {
namespace {

const std::string kCaA = R"(-----BEGIN CERTIFICATE-----
MIIBbDCCAROgAwIBAgIUCMSHuDoZnW4G5tvOqsOJt5di/CUwCgYIKoZIzj0EAwIw
DDEKMAgGA1UEAwwBYTAeFw0yNjEyMzEwMTA2NDhaFw0zNjEyMjgwMTA2NDhaMAwx
CjAIBgNVBAMMAWEwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATnkWxDv81ULIUO
3NpOd+hzdDH4076arDa21PQDBpufcbpClEajg5dcok6VjGecfc1MrExhgwo7u2gR
0Xh1+yPWo1MwUTAdBgNVHQ4EFgQU78eOS26dSsELEoKWtXMbYnRWDgwwHwYDVR0j
BBgwFoAU78eOS26dSsELEoKWtXMbYnRWDgwwDwYDVR0TAQH/BAUwAwEB/zAKBggq
hkjOPQQDAgNHADBEAiBHB1FrWc0aoLlWpDHW1oIgxLr3WLpM97FH3Oaw31zQBQIg
K36XqD2QI36jzHsuXAGxDNYpskpgnnYIpNAeMh7jeU8=
-----END CERTIFICATE-----)";
const std::string kKeyA = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgnktoK+MhxxC1MsBl
fBrsjBSGBzdJvxVlsJOtKbcIMzGhRANCAATnkWxDv81ULIUO3NpOd+hzdDH4076a
rDa21PQDBpufcbpClEajg5dcok6VjGecfc1MrExhgwo7u2gR0Xh1+yPW
-----END PRIVATE KEY-----)";
const std::string kCaB = R"(-----BEGIN CERTIFICATE-----
MIIBbjCCAROgAwIBAgIUYxKYa8Wp+69d68gC2dp/jIlv83MwCgYIKoZIzj0EAwIw
DDEKMAgGA1UEAwwBYjAeFw0yNjEyMzEwMTA2NDhaFw0zNjEyMjgwMTA2NDhaMAwx
CjAIBgNVBAMMAWIwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAARXkh2zVIA82noq
OqZp9kcTWqLSTEtHF+nNk/loOyOpDP9A7PZUBP0HwpgW+CpisrxXWl+73j+REH+n
luyf4niZo1MwUTAdBgNVHQ4EFgQUz+yUkRXN1u8kKEClKon9AHEhxtgwHwYDVR0j
BBgwFoAUz+yUkRXN1u8kKEClKon9AHEhxtgwDwYDVR0TAQH/BAUwAwEB/zAKBggq
hkjOPQQDAgNJADBGAiEA5LXuMvfnLHiKeWm0+peJdvVbEgsDe7VzxZ1+iCeDo9kC
IQC+qdNwvpqGE1rlAyZ779zXieOTJv2GQ3kSwqL9QiP0/A==
-----END CERTIFICATE-----)";

// A device key, a host certificate for that very key, another key, and two user certificates
// (valid 2020-01-01 to 2030-01-01 UTC, and forever).
const std::string kHostKey = R"(ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINTiALJnFvqIycMnlLAcJWEXwRrDgI69XdwT9PiymOrz host)";
const std::string kHostCert = R"(ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29tAAAAIPhTeaK8q2bvC7jXrbgdXN4hstvy5oHw9Be7870LfNNkAAAAINTiALJnFvqIycMnlLAcJWEXwRrDgI69XdwT9PiymOrzAAAAAAAAAAAAAAACAAAAAWgAAAAHAAAAA2RldgAAAAAAAAAA//////////8AAAAAAAAAAAAAAAAAAAAzAAAAC3NzaC1lZDI1NTE5AAAAIDtYTek9DIylANqFNncJtI9dULfhnnR8kgGJarAIAXeLAAAAUwAAAAtzc2gtZWQyNTUxOQAAAEAynrmI394UyREghmvgNuEhphP89gS64k0Im9oSKdmqn3evlRMRFeE6Qx+nD6tbiooSy1pnUnJZ644TO4THcqQK host)";
const std::string kOtherKey = R"(ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBCLwSUqbzZEC7xYiUKwDFK4wExLtfRkdKeJ3cZqj2qoHcRImiaDKT3jPfl4tanIrMeTZWt3dryFETDE6qVxnZw0= root@vm)";
const std::string kCert2030 = R"(ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29tAAAAICLCVfviaqKtpj8/xWlltgShya2NJAmYGbkECexLLTqCAAAAIMtyz4tOZmUR3uyhWQCNQKM+6jROcP8MBbliMSCTFpp8AAAAAAAAAAAAAAABAAAAAXUAAAAIAAAABHJvb3QAAAAAXgvhAAAAAABw29iAAAAAAAAAAIIAAAAVcGVybWl0LVgxMS1mb3J3YXJkaW5nAAAAAAAAABdwZXJtaXQtYWdlbnQtZm9yd2FyZGluZwAAAAAAAAAWcGVybWl0LXBvcnQtZm9yd2FyZGluZwAAAAAAAAAKcGVybWl0LXB0eQAAAAAAAAAOcGVybWl0LXVzZXItcmMAAAAAAAAAAAAAADMAAAALc3NoLWVkMjU1MTkAAAAgO1hN6T0MjKUA2oU2dwm0j11Qt+GedHySAYlqsAgBd4sAAABTAAAAC3NzaC1lZDI1NTE5AAAAQBdoziAumeb+eKT7VJyhULVsMG1cbpI8ib0gyQ6aniTjMG35v00UdXKf8rdjKI64P8gwThvx+ZkbLCa18eNzLAU= user)";
const std::string kCertForever = R"(ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQtdjAxQG9wZW5zc2guY29tAAAAIHV9gxbKjqG+ijFTWYujB4nD5AGBlKqSdZTGPiQP7LSYAAAAIMtyz4tOZmUR3uyhWQCNQKM+6jROcP8MBbliMSCTFpp8AAAAAAAAAAAAAAABAAAAAXUAAAAIAAAABHJvb3QAAAAAAAAAAP//////////AAAAAAAAAIIAAAAVcGVybWl0LVgxMS1mb3J3YXJkaW5nAAAAAAAAABdwZXJtaXQtYWdlbnQtZm9yd2FyZGluZwAAAAAAAAAWcGVybWl0LXBvcnQtZm9yd2FyZGluZwAAAAAAAAAKcGVybWl0LXB0eQAAAAAAAAAOcGVybWl0LXVzZXItcmMAAAAAAAAAAAAAADMAAAALc3NoLWVkMjU1MTkAAAAgO1hN6T0MjKUA2oU2dwm0j11Qt+GedHySAYlqsAgBd4sAAABTAAAAC3NzaC1lZDI1NTE5AAAAQMwTDGMpECgQ/y0WdfKxJbtrrQYJxPl2Q49jEYvwC7MzKV4Ouo7AKPDyuh8rK+EpHMlhNnMu7O+yL4azqA0PMQw= user)";

std::string msg_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Msg);
    return e.detail();
  }
  return "(no failure)";
}

std::size_t anchors(boost::asio::ssl::context& ctx) {
  return static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.native_handle()))));
}

TEST(ConnTls, TrustAnchorsAreExactlyTheCertificatesOfThePem) {
  auto both = conn::pinned_tls("leading text\n" + kCaA + "\n" + kKeyA + "\n" + kCaB + "\ntrailing\n");
  EXPECT_EQ(anchors(*both), 2u);
  EXPECT_EQ(anchors(*conn::pinned_tls(kCaA)), 1u);

  EXPECT_EQ(msg_of([] { conn::pinned_tls(""); }), "缺少网关证书");
  EXPECT_EQ(msg_of([] { conn::pinned_tls(kKeyA); }), "缺少网关证书");
  std::string broken = kCaA;
  broken.replace(broken.find("MIIB") + 10, 4, "!*!*");
  EXPECT_EQ(msg_of([&] { conn::pinned_tls(broken); }).rfind("网关证书无效：", 0), 0u);
  // Well-formed PEM around bytes that are no certificate.
  std::string not_a_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(msg_of([&] { conn::pinned_tls(not_a_cert); }).rfind("网关证书无效：", 0), 0u);
}

TEST(ConnUrls, TicketTravelsAsReceivedWhereARequestLineCanCarryIt) {
  struct Case {
    const char* url;
    const char* ticket;
    const char* target;  // the opening request's target
  } cases[] = {
      {"wss://gw.example/ws", "abc-DEF_1.2~x", "/ws?ticket=abc-DEF_1.2~x"},
      {"wss://gw.example/ws", "k/9=+z==", "/ws?ticket=k/9=+z=="},
      {"wss://gw.example/ws", "a&b#c%d%zz", "/ws?ticket=a&b#c%d%zz"},
      {"wss://gw.example/ws?x=1", "t", "/ws?x=1?ticket=t"},
      {"wss://gw.example", "t", "/?ticket=t"},
      {"wss://gw.example:8443/a%20b/", "t", "/a%20b/?ticket=t"},
      {"wss://gw.example/ws", "", "/ws?ticket="},
      // A request line ends at a blank and holds ASCII text only.
      {"wss://gw.example/ws", "a b\t\x7f\xc3\xa9\r\n", "/ws?ticket=a%20b%09%7F%C3%A9%0D%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticket);
    EXPECT_EQ(conn::gateway_url(c.url, c.ticket), std::string(c.url) + "?ticket=" + c.ticket);
    EXPECT_EQ(conn::request_target(c.url, c.ticket), c.target);
  }
  EXPECT_EQ(msg_of([] { conn::request_target("wss://gw example/ws", "t"); }).rfind("连接网关失败：URL error: ", 0), 0u);
}

TEST(ConnUrls, SessionPathFormEncodesTheLease) {
  EXPECT_EQ(conn::session_path("a b/c"), "/devices/a+b%2Fc/session");
  EXPECT_EQ(conn::session_path(""), "/devices//session");
  EXPECT_EQ(conn::session_path("L-1.x_*~%\xe4\xb8\xad"), "/devices/L-1.x_*%7E%25%E4%B8%AD/session");
}

TEST(ConnKeys, KeyPairFromASeed) {
  // RFC 8032, test 1.
  std::array<std::byte, 32> seed{};
  const char* hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::byte>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  auto kp = conn::key_pair_from_seed(seed);
  EXPECT_EQ(kp.public_text, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea");
  EXPECT_EQ(kp.public_text.size(), 80u);
  EXPECT_EQ(ssh_key_is_private(kp.private_key.get()), 1);
  // Fresh seeds make different keys.
  EXPECT_NE(conn::key_pair_from_seed(conn::random_seed()).public_text,
            conn::key_pair_from_seed(conn::random_seed()).public_text);
}

TEST(ConnKeys, HostCheckAcceptsOnlyTheExpectedPlainKey) {
  auto expected = conn::parse_host_keys({"garbage", "", " " + kHostKey, kHostKey + " another comment", kHostCert});
  ASSERT_EQ(expected.size(), 1u);  // only the plain key line parses; a certificate line is left out
  conn::HostCheck check(std::move(expected));

  auto presented = conn::parse_host_keys({kHostKey, kOtherKey});
  ASSERT_EQ(presented.size(), 2u);
  EXPECT_TRUE(check.accept(presented[0].get()));
  EXPECT_FALSE(check.accept(presented[1].get()));

  // The device's own key, presented as a host certificate: refused all the same.
  auto cert = conn::parse_certificate(kHostCert);
  EXPECT_FALSE(check.accept(cert.key.get()));
}

TEST(ConnKeys, CertificatesAndTheirEnd) {
  auto c = conn::parse_certificate(kCert2030);
  EXPECT_EQ(c.valid_before, 1893456000u);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(conn::expiry_time(c.valid_before)), 1893456000);
  auto forever = conn::parse_certificate(kCertForever);
  EXPECT_EQ(forever.valid_before, UINT64_MAX);
  EXPECT_EQ(conn::expiry_time(forever.valid_before), std::chrono::system_clock::time_point::max());

  std::string damaged = kCert2030;
  damaged.replace(damaged.find(' ') + 50, 3, "!!!");
  std::string truncated = kCert2030.substr(0, kCert2030.find(' ') + 120);
  for (const std::string& bad : {damaged, truncated, kHostKey, std::string("nonsense")})
    EXPECT_EQ(msg_of([&] { conn::parse_certificate(bad); }).rfind("证书无效：", 0), 0u) << bad;
}

TEST(ConnReadiness, MarkerAndPhrases) {
  struct Case {
    const char* output;
    bool settled, ready;
  } cases[] = {
      {"", false, true},
      {"hello\n", false, true},
      {"__QUORVEL_READY__\n", true, true},
      {"Password change required but no TTY available.", true, false},
      {"You are REQUIRED TO CHANGE YOUR PASSWORD immediately", true, false},
      {"(current) UNIX password:\nOld Password:", true, false},
      {"Changing password for ann.", true, false},
      {"old password\n__quorvel_ready__\n", true, true},
  };
  for (const auto& c : cases) {
    auto t = conn::lowered_text(c.output);
    EXPECT_EQ(conn::readiness_settled(t), c.settled) << c.output;
    EXPECT_EQ(conn::readiness_verdict(t), c.ready) << c.output;
  }
  // Invalid UTF-8 is replaced, not dropped; the log text is a quoted literal of 200 characters.
  EXPECT_EQ(conn::lowered_text("A\xff" "B"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(conn::quoted_prefix("a\"b\\c\n\t\x01\xc3\xa9", 200), "\"a\\\"b\\\\c\\n\\t\\u{1}\xc3\xa9\"");
  std::string many;
  for (int i = 0; i < 300; ++i) many += "\xc3\xa9";
  EXPECT_EQ(conn::quoted_prefix(many, 200).size(), 2u + 400u);
}

}  // namespace
}  // namespace quorvel
