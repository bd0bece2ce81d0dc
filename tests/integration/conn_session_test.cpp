// Connections through the device lab: tunnel, handshake, host-key check, login, readiness, and
// the channel actor under them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <libssh/libssh.h>

#include "conn/actor.hpp"
#include "conn/grant.hpp"
#include "conn/tunnel.hpp"
#include "conn/log.hpp"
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
  std::vector<std::shared_ptr<conn::Channel>> channels_;  // kept open until the test ends
  static lab::DeviceLab* lab_;
};
lab::DeviceLab* ConnLab::lab_ = nullptr;

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits up to `limit` for `pred`.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

TEST_F(ConnLab, ConnectsRunsCommandsAndReadsReadiness) {
  auto c = connect();
  EXPECT_FALSE(c->needs_password_change());
  EXPECT_FALSE(c->is_closed());
  auto [out, status] = exec(*c, "echo hello; echo err >&2; exit 3");
  EXPECT_EQ(out, "hello\n");
  EXPECT_EQ(status, 3u);
}

// The client's first KEXINIT as sshd logs it at DEBUG2: each list by its name ("KEX algorithms",
// "host key algorithms", "ciphers ctos", ...).
std::map<std::string, std::string> client_proposal(const std::string& log) {
  std::map<std::string, std::string> lists;
  auto at = log.find("peer client KEXINIT proposal");
  if (at == std::string::npos) return lists;
  std::istringstream in(log.substr(at));
  std::string l;
  std::getline(in, l);
  static const std::regex item(R"(^debug2: ([A-Za-z ]+): (\S*)( \[preauth\])?\r?$)");
  for (std::smatch m; std::getline(in, l) && std::regex_match(l, m, item);) lists[m[1]] = m[2];
  return lists;
}

// What the client offers, in its order: the configured lists less what libssh does not implement
// (diffie-hellman-group17-sha512, group15-sha512, ssh-mldsa44-ed25519, ssh-mldsa87-p384), and
// the markers libssh adds.
TEST_F(ConnLab, TheServerSeesTheClientsAlgorithmListsInOrder) {
  connect("kexlog");
  std::map<std::string, std::string> seen;
  EXPECT_TRUE(eventually([&] { return (seen = client_proposal(read_text(lab().sshd_log("kexlog")))).size() >= 8; }))
      << read_text(lab().sshd_log("kexlog"));
  const std::string ciphers = "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
  const std::string macs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
  const std::string compression = "none,zlib,zlib@openssh.com";
  const std::pair<const char*, std::string> expected[] = {
      {"KEX algorithms",
       "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,"
       "diffie-hellman-group-exchange-sha256,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
       "diffie-hellman-group14-sha256,ext-info-c,kex-strict-c-v00@openssh.com"},
      {"host key algorithms",
       "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa"},
      {"ciphers ctos", ciphers},
      {"ciphers stoc", ciphers},
      {"MACs ctos", macs},
      {"MACs stoc", macs},
      {"compression ctos", compression},
      {"compression stoc", compression},
  };
  for (const auto& [name, list] : expected) EXPECT_EQ(seen[name], list) << name;
}

// A device whose sshd allows nothing but mlkem768x25519-sha256 takes the login. Debian 12's
// OpenSSH does not know that key exchange: the lab needs a newer sshd for this device.
TEST_F(ConnLab, DeviceAllowingOnlyMlKemKeyExchangeAcceptsTheLogin) {
  if (!lab().info()["pq_missing"].is_null()) GTEST_SKIP() << lab().info()["pq_missing"].get<std::string>();
  auto c = connect("pq");
  EXPECT_FALSE(c->needs_password_change());
  auto [out, status] = exec(*c, "echo pq");
  EXPECT_EQ(out, "pq\n");
  EXPECT_EQ(status, 0u);
}

TEST_F(ConnLab, ExpiresIsTheCertificatesValidBefore) {
  auto kp = conn::key_pair_from_seed(conn::random_seed());
  auto grant = lab().grant(kp.public_text, "mac", "20200101000000:20990101000000Z");
  auto c = run_sync(rt_, conn::connect_session(grant, std::move(kp.private_key)));
  // 2099-01-01T00:00:00Z, whatever the start of the validity.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(c->expires()), 4070908800);
}

TEST_F(ConnLab, ShellInAPseudoTerminal) {
  auto c = connect();
  auto [out, status] = run_sync(rt_, [&]() -> awaitable<std::pair<std::string, std::optional<std::uint32_t>>> {
    auto ch = co_await c->open_channel();
    co_await ch->request_pty("xterm-256color", 100, 30);
    co_await ch->request_shell();
    co_await ch->window_change(120, 40);
    std::string input = "stty size; echo $TERM; exit 5\n";
    co_await ch->write(input);
    std::string out;
    std::optional<std::uint32_t> status;
    while (auto m = co_await ch->read()) {
      if (m->kind == conn::ChannelMsg::Kind::Data) out += m->data;
      if (m->kind == conn::ChannelMsg::Kind::ExitStatus) status = m->exit_status;
    }
    co_return std::make_pair(out, status);
  }());
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  EXPECT_NE(out.find("xterm-256color"), std::string::npos) << out;
  EXPECT_EQ(status, 5u);
}

// A reader that stops reading holds its channel back (the peer's window closes) without losing
// bytes, and without holding up another channel of the same connection.
TEST_F(ConnLab, SlowReaderLosesNothingAndBlocksNoOtherChannel) {
  auto c = connect();
  auto bulk = run_sync(rt_, [&]() -> awaitable<std::shared_ptr<conn::Channel>> {
    auto ch = co_await c->open_channel();
    std::string cmd = "head -c 6000000 /dev/zero";
    co_await ch->request_exec(cmd);
    co_return ch;
  }());
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // nobody reads: the queue fills
  auto [quick, status] = exec(*c, "echo quick");
  EXPECT_EQ(quick, "quick\n");
  auto bulk_bytes = run_sync(rt_, [&]() -> awaitable<std::size_t> {
    std::size_t n = 0;
    while (auto m = co_await bulk->read())
      if (m->kind == conn::ChannelMsg::Kind::Data) n += m->data.size();
    co_return n;
  }());
  EXPECT_EQ(bulk_bytes, 6000000u);
}

// The device sends a channel no more than its receive window ahead of the reader: a narrow
// window keeps a flood at the device (what sits on the way is about the window in flight, as
// much held by the device's server, the reader's queue and the pipe's buffer), while the wide
// one of a transfer lets megabytes come.
TEST_F(ConnLab, TheReceiveWindowBoundsWhatTheDeviceSendsAheadOfTheReader) {
  auto c = connect();
  struct Case {
    std::uint32_t window;
    std::uint64_t least, most;
  };
  constexpr std::uint64_t kMiB = 1 << 20;
  for (auto [window, least, most] : {Case{64 * 1024, 64 * 1024, 3 * 64 * 1024 + 512 * 1024},
                                     Case{256 * 1024, 256 * 1024, 3 * 256 * 1024 + 512 * 1024},
                                     Case{conn::kWideWindow, 3 * kMiB, 64 * kMiB}}) {
    SCOPED_TRACE(window);
    std::uint64_t read = 0;
    int pid = run_sync(rt_, [&]() -> awaitable<int> {
      auto ch = co_await c->open_channel(window);
      std::string cmd = "echo $$ >&2; exec yes";
      co_await ch->request_exec(cmd);
      // The process id comes first on standard error; then nobody reads for a while.
      std::string err;
      while (err.find('\n') == std::string::npos) {
        auto m = co_await ch->read();
        if (!m) co_return 0;
        if (m->kind == conn::ChannelMsg::Kind::ExtendedData) err += m->data;
        if (m->kind == conn::ChannelMsg::Kind::Data) read += m->data.size();
      }
      channels_.push_back(ch);
      co_return std::stoi(err);
    }());
    ASSERT_GT(pid, 0);
    auto written = lab::written_when_stalled(pid);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(written) << "the device's writer never stopped";
    std::uint64_t ahead = *written - read;
    EXPECT_GE(ahead, least);
    EXPECT_LE(ahead, most);
  }
}

// Small messages that piled up while nobody read come out joined, whole and in order.
TEST_F(ConnLab, SmallMessagesThatWaitAreReadJoinedAndInOrder) {
  auto c = connect();
  // The device runs on this machine: the command leaves a mark once it has printed every line.
  auto mark = std::filesystem::temp_directory_path() /
              ("quorvel-lines-" + std::to_string(::getpid()) + ".done");
  std::filesystem::remove(mark);
  auto ch = run_sync(rt_, [&]() -> awaitable<std::shared_ptr<conn::Channel>> {
    auto ch = co_await c->open_channel();
    std::string cmd = "i=0; while [ $i -lt 3000 ]; do echo $i; i=$((i+1)); done; : > '" + mark.string() + "'";
    co_await ch->request_exec(cmd);
    co_return ch;
  }());
  // Wait (however slow the machine) until the device has printed everything, then give the
  // lines a moment to cross the loopback and wait in the channel's queue.
  for (int i = 0; i < 1200 && !std::filesystem::exists(mark); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(mark)) << "the device did not print its lines within a minute";
  std::filesystem::remove(mark);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  auto [reads, out] = run_sync(rt_, [&]() -> awaitable<std::pair<std::vector<std::size_t>, std::string>> {
    std::vector<std::size_t> reads;
    std::string out;
    while (auto m = co_await ch->read()) {
      if (m->kind != conn::ChannelMsg::Kind::Data) continue;
      reads.push_back(m->data.size());
      out += m->data;
    }
    co_return std::make_pair(reads, out);
  }());
  std::string expect;
  for (int i = 0; i < 3000; ++i) expect += std::to_string(i) + "\n";
  EXPECT_EQ(out, expect);
  ASSERT_FALSE(reads.empty());
  EXPECT_LT(reads.size(), 20u) << "each line came as a read of its own";
  for (std::size_t n : reads) EXPECT_LE(n, 65536u);
}

// A read raced against a time-out gives up cleanly: the next read gets the next message.
TEST_F(ConnLab, TimedOutReadLosesNothing) {
  auto c = connect();
  auto [timed_out, out] = run_sync(rt_, [&]() -> awaitable<std::pair<bool, std::string>> {
    auto ch = co_await c->open_channel();
    std::string cmd = "sleep 1; echo late";
    co_await ch->request_exec(cmd);
    auto first = with_timeout(ch->read(), std::chrono::milliseconds(200));
    auto got = co_await std::move(first);
    std::string out;
    while (auto m = co_await ch->read())
      if (m->kind == conn::ChannelMsg::Kind::Data) out += m->data;
    co_return std::make_pair(!got.has_value(), out);
  }());
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(out, "late\n");
}

// A large write goes out in order, in WebSocket messages of at most 32768 bytes.
TEST_F(ConnLab, LargeWriteArrivesWholeAndInBoundedMessages) {
  auto c = connect();
  std::string data;
  for (int i = 0; data.size() < 3'000'000; ++i) data += std::to_string(i) + ",";
  auto out = run_sync(rt_, [&]() -> awaitable<std::string> {
    auto ch = co_await c->open_channel();
    std::string cmd = "cksum";
    co_await ch->request_exec(cmd);
    co_await ch->write(data);
    co_await ch->send_eof();
    std::string out;
    while (auto m = co_await ch->read())
      if (m->kind == conn::ChannelMsg::Kind::Data) out += m->data;
    co_return out;
  }());
  // The same bytes through cksum locally.
  std::string expect;
  {
    std::string path = lab().info()["dir"].get<std::string>() + "/cksum-input";
    std::ofstream(path, std::ios::binary) << data;
    lab::run_command({"sh", "-c", "cksum < " + path}, &expect);
  }
  EXPECT_EQ(out, expect);
  auto stats = lab().gateway_stats();
  EXPECT_LE(stats["max_client_frame"].get<int>(), 32768);
  EXPECT_GT(stats["max_client_frame"].get<int>(), 1000);
}

TEST_F(ConnLab, PasswordChangeDeviceIsNotReadyUntilChanged) {
  std::vector<std::string> records;
  conn::set_log_sink([&](conn::LogLevel level, std::string_view target, std::string_view message) {
    if (level == conn::LogLevel::Info && target == "quorvel_desktop_lib::conn") records.emplace_back(message);
  });
  lab().set_password_changed(false);
  auto c = connect("pwchange");
  EXPECT_TRUE(c->needs_password_change());
  lab().set_password_changed(true);
  auto d = connect("pwchange");
  EXPECT_FALSE(d->needs_password_change());
  lab().set_password_changed(false);
  conn::set_log_sink({});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].rfind("readiness check output: \"warning: your password has expired.\\nyou are required", 0), 0u)
      << records[0];
  EXPECT_EQ(records[1], "readiness check output: \"__quorvel_ready__\\n\"");
}

TEST_F(ConnLab, RefusalsOfTheConnectSteps) {
  struct Case {
    const char* name;
    std::function<void(api::Session&)> edit;
    std::string message;  // exact, or the prefix when it ends in "："
    bool traffic;         // whether the gateway saw a connection
  };
  std::vector<Case> cases = {
      {"wrong host key", [&](api::Session& g) { g.hostKeys = {lab().info()["other_host_key"]}; },
       "这台 Mac 的主机密钥与平台记录的不一致，已中止连接", true},
      {"unparseable host keys", [](api::Session& g) { g.hostKeys = {"ssh-ed25519 AAAAnotakey", "garbage", ""}; },
       "设备未上报 SSH 主机密钥，无法确认连到的是这台 Mac", false},
      {"damaged certificate",
       [](api::Session& g) {
         auto sp = g.certificate.find(' ');
         g.certificate.replace(sp + 30, 2, "!!");
       },
       "证书无效：", false},
      {"certificate for another key",
       [&](api::Session& g) { g.certificate = lab().sign(conn::key_pair_from_seed(conn::random_seed()).public_text); },
       "证书无效：the certificate was issued for another key", false},
      {"empty caPem", [](api::Session& g) { g.tunnel.caPem = ""; }, "缺少网关证书", false},
      {"gateway certificate from another CA", [&](api::Session& g) { g.tunnel.url = lab().info()["gateway_other_ca"]; },
       "连接网关失败：", true},
      {"gateway trusted only through another caPem", [&](api::Session& g) { g.tunnel.caPem = lab().info()["other_ca_pem"]; },
       "连接网关失败：", true},
      {"unknown ticket", [](api::Session& g) { g.tunnel.ticket = "nope"; }, "连接网关失败：", true},
      {"ws to a host that is not this machine", [](api::Session& g) { g.tunnel.url = "ws://192.0.2.1:9/ws"; },
       "网关地址必须使用 wss（ws 只用于本机）", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = lab().gateway_stats()["connections"];
    try {
      connect("mac", c.edit);
      ADD_FAILURE() << "connected";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Msg);
      if (c.message.size() >= 3 && c.message.substr(c.message.size() - 3) == "：") {
        EXPECT_EQ(e.detail().rfind(c.message, 0), 0u) << e.detail();
      } else {
        EXPECT_EQ(e.detail(), c.message);
      }
    }
    int after = lab().gateway_stats()["connections"];
    if (!c.traffic) {
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(ConnLab, CertificateFromAnotherCaIsRefusedByTheDevice) {
  auto kp = conn::key_pair_from_seed(conn::random_seed());
  auto grant = lab().grant(kp.public_text);
  grant.certificate = lab().sign(kp.public_text, "-1m:+1h", /*other_ca=*/true);
  try {
    run_sync(rt_, conn::connect_session(grant, std::move(kp.private_key)));
    ADD_FAILURE() << "connected";
  } catch (const AppError& e) {
    EXPECT_EQ(e.detail(), "Mac 未接受登录证书（设备的桌面应用访问可能正在开通或已收回）");
  }
}

TEST_F(ConnLab, HostKeysMayHoldUnparseableLinesAndAnyComment) {
  connect("mac", [&](api::Session& g) {
    auto keys = lab().host_keys();
    auto sp = keys[0].rfind(' ');
    g.hostKeys = {"garbage", keys[0].substr(0, sp) + " some other comment", "ssh-rsa AAAA"};
  });
}

TEST_F(ConnLab, TicketReachesTheGatewayAsIssuedOverThePlainLoopbackGateway) {
  // The lab's gateway reads its query raw: a ticket changed on the way would not match.
  auto c = connect("mac", [&](api::Session& g) {
    g.tunnel.ticket = "a+b%2F&c#d=";
    g.tunnel.url = lab().info()["gateway_plain"];
  });
  EXPECT_FALSE(c->is_closed());
  EXPECT_EQ(lab().gateway_stats()["last_target"], "/ws?ticket=a+b%2F&c#d=");
}

TEST_F(ConnLab, SilentGatewayTimesOut) {
  auto start = std::chrono::steady_clock::now();
  try {
    connect("mac", [&](api::Session& g) { g.tunnel.url = lab().info()["gateway_silent"]; });
    ADD_FAILURE() << "connected";
  } catch (const AppError& e) {
    EXPECT_EQ(e.detail(), "连接网关超时");
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(19));
  EXPECT_LT(took, std::chrono::seconds(25));
}

// How many disconnect messages with reason 11 and an empty description sshd logged.
int by_application(const std::string& log) {
  static const std::regex line(R"(Received disconnect from \S+ port \d+:11: ?$)", std::regex::multiline);
  return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

TEST_F(ConnLab, DisconnectSendsTheMessageAndEndsEverything) {
  auto c = connect();
  int before = by_application(read_text(lab().sshd_log()));
  auto ch = run_sync(rt_, [&]() -> awaitable<std::shared_ptr<conn::Channel>> {
    auto ch = co_await c->open_channel();
    std::string cmd = "sleep 30";
    co_await ch->request_exec(cmd);
    co_return ch;
  }());
  run_sync(rt_, c->disconnect());
  EXPECT_TRUE(c->is_closed());
  // The reader sees the end of the channel.
  auto last = run_sync(rt_, [&]() -> awaitable<bool> {
    while (auto m = co_await ch->read()) {
    }
    co_return true;
  }());
  EXPECT_TRUE(last);
  // sshd logs the reason and the description (not the language tag): reason 11, nothing after.
  EXPECT_TRUE(eventually([&] { return by_application(read_text(lab().sshd_log())) == before + 1; }))
      << read_text(lab().sshd_log());
  EXPECT_EQ(read_text(lab().sshd_log()).find("Bye Bye"), std::string::npos);
  // A second disconnect is no failure.
  run_sync(rt_, c->disconnect());
}

TEST_F(ConnLab, SessionEndedByTheServerIsClosed) {
  auto c = connect();
  // Killing the session's sshd process ends the connection from the server's side.
  exec(*c, "kill -TERM $PPID");
  EXPECT_TRUE(eventually([&] { return c->is_closed(); }));
  EXPECT_THROW(run_sync(rt_, c->open_channel()), AppError);
}

// Keepalives that the server answers keep a quiet session up; when nothing comes back, the
// session ends after the fourth interval. (A one-second interval stands in for the minute.)
TEST_F(ConnLab, KeepaliveEndsASessionWhoseServerWentSilent) {
  auto kp = conn::key_pair_from_seed(conn::random_seed());
  auto grant = lab().grant(kp.public_text);
  auto cert = conn::parse_certificate(grant.certificate);
  ASSERT_EQ(ssh_pki_copy_cert_to_privkey(cert.key.get(), kp.private_key.get()), SSH_OK);
  conn::TunnelEndpoint endpoint{grant.tunnel.url, grant.tunnel.ticket, grant.tunnel.caPem};
  conn::SessionParams p;
  p.fd = run_sync(rt_, conn::tunnel(endpoint));
  p.user = grant.account;
  p.host_check = std::make_shared<conn::HostCheck>(conn::parse_host_keys(grant.hostKeys));
  p.login_key = std::move(kp.private_key);
  p.expires = conn::expiry_time(cert.valid_before);
  p.keepalive_interval = std::chrono::seconds(1);
  auto s = run_sync(rt_, conn::start_session(std::move(p)));

  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_FALSE(s->is_closed());
  lab().freeze_gateway(true);
  auto frozen = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return s->is_closed(); }, std::chrono::seconds(10)));
  auto took = std::chrono::steady_clock::now() - frozen;
  lab().freeze_gateway(false);
  // Four intervals after the last answer, which came up to an interval before the freeze.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LE(took, std::chrono::seconds(7));
}

TEST_F(ConnLab, HandshakeIsBoundedInTime) {
  auto kp = conn::key_pair_from_seed(conn::random_seed());
  auto grant = lab().grant(kp.public_text);
  conn::TunnelEndpoint endpoint{grant.tunnel.url, "lab-mute", grant.tunnel.caPem};
  conn::SessionParams p;
  p.fd = run_sync(rt_, conn::tunnel(endpoint));
  p.user = grant.account;
  p.host_check = std::make_shared<conn::HostCheck>(conn::parse_host_keys(grant.hostKeys));
  p.login_key = std::move(kp.private_key);
  p.handshake_limit = std::chrono::seconds(2);
  auto start = std::chrono::steady_clock::now();
  try {
    run_sync(rt_, conn::start_session(std::move(p)));
    ADD_FAILURE() << "connected";
  } catch (const AppError& e) {
    EXPECT_EQ(e.detail(), "SSH 连接失败：timed out after 2 seconds");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// A handshake that succeeds just as the watchdog's time runs out keeps its session: once the
// actor has handed the session over, the watchdog no longer shuts its socket down.
TEST_F(ConnLab, WatchdogFiringAfterTheHandOverLeavesTheSessionAlone) {
  auto kp = conn::key_pair_from_seed(conn::random_seed());
  auto grant = lab().grant(kp.public_text);
  auto cert = conn::parse_certificate(grant.certificate);
  conn::attach_certificate(cert, kp.private_key);
  conn::TunnelEndpoint endpoint{grant.tunnel.url, grant.tunnel.ticket, grant.tunnel.caPem};
  conn::SessionParams p;
  p.fd = run_sync(rt_, conn::tunnel(endpoint));
  p.user = grant.account;
  p.host_check = std::make_shared<conn::HostCheck>(conn::parse_host_keys(grant.hostKeys));
  p.login_key = std::move(kp.private_key);
  p.expires = conn::expiry_time(cert.valid_before);
  p.handshake_limit = std::chrono::seconds(1);
  // Hold the actor between the hand-over and the caller's wake-up until the watchdog has fired.
  p.after_hand_over = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
  auto s = run_sync(rt_, conn::start_session(std::move(p)));
  auto [out, status] = exec(*s, "echo still here");
  EXPECT_EQ(out, "still here\n");
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(s->is_closed());
}

// A wait for an exec answer that is given up holds nothing back: with the device's answer held
// in the gateway, the channel still closes at once, and the session goes on afterwards.
TEST_F(ConnLab, AnAbandonedExecAnswerHoldsBackNoLaterOperation) {
  auto c = connect();
  auto ch = run_sync(rt_, c->open_channel());
  lab().freeze_gateway(true);
  // Let the answer through after 5 s in any case, so that a close stuck behind it ends too.
  std::thread thaw([] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    lab().freeze_gateway(false);
  });
  auto took = run_sync(rt_, [&]() -> awaitable<std::chrono::steady_clock::duration> {
    // The command outlives the call: the coroutine takes it by reference and starts later.
    const std::string command = "true";
    auto waiting = with_timeout(ch->exec_answered(command), std::chrono::milliseconds(300));
    auto answered = co_await std::move(waiting);
    EXPECT_FALSE(answered.has_value());
    auto start = std::chrono::steady_clock::now();
    co_await ch->close();
    co_return std::chrono::steady_clock::now() - start;
  }());
  thaw.join();
  EXPECT_LT(took, std::chrono::seconds(4)) << "the close waited for the thaw";
  ch.reset();
  auto [out, status] = exec(*c, "echo after");
  EXPECT_EQ(out, "after\n");
  EXPECT_FALSE(c->is_closed());
}

}  // namespace
}  // namespace quorvel
