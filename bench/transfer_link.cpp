// Transfers over a slow link, side by side with OpenSSH's sftp over the same link:
//
//   bench/link50ms.sh run -- build/bench/bench_transfer_link [MiB, default 256] [runs, default 3]
//
// The device lab runs here; its gateway and its sshd are reached through the namespace link of
// bench/link50ms.sh (our loopback -> client namespace -> the delayed wire -> server namespace ->
// back to the lab, joined by bench/link_forward.py over Unix sockets). Every byte of a tunnel
// therefore crosses the link once each way, as it would between a user and a real gateway.
//
//   ours      our connection through the gateway over the link, and the transfer engine on a
//             session of its own (as transfer_start runs it; downloads of large files read
//             through further sessions of the transfer)
//   ours-1    downloads only: the same with that one session alone
//   gw        OpenSSH sftp through the same gateway over the link (tools/lab/proxy.cpp)
//   direct    OpenSSH sftp to the sshd over the link
//
// ABBA order between runs, dirty pages written back before each step; speed ratios
// ours/OpenSSH printed with the load average (above 1: ours is faster).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/grant.hpp"
#include "conn/session.hpp"
#include "files/open.hpp"
#include "files/transfer.hpp"
#include "lab/device_lab.hpp"
#include "support/recording_host.hpp"
#include "bench_util.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

using bench::load_average;
using bench::make_random_file;
using bench::median;

// A helper process that says "ready" on its first line and ends when its input closes.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) line.push_back(c);
    ::close(out[0]);
    if (line != "ready") throw std::runtime_error("forwarder did not start: " + argv.back());
  }
  ~Helper() {
    ::close(stdin_);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) throw std::runtime_error(std::string("not on the link: ") + name + " missing (run through bench/link50ms.sh)");
  return v;
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

awaitable<files::LentSession> open_timed(std::shared_ptr<conn::Conn> c, std::function<void()> give_back) {
  co_return co_await files::open_lent(c, std::move(give_back), std::chrono::seconds(120));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  int runs = argc > 2 ? std::stoi(argv[2]) : 3;
  std::string cli_ns = env("LINK_CLIENT_NS"), srv_ns = env("LINK_SERVER_NS"), srv_ip = env("LINK_SERVER_IP"),
              rtt = env("LINK_RTT_MS");

  lab::DeviceLab lab;
  fs::path dir = fs::path(lab.info()["dir"].get<std::string>()) / "link";
  fs::create_directories(dir / "local");
  fs::create_directories(dir / "remote");
  std::string fwd = std::string(QUORVEL_SOURCE_DIR) + "/bench/link_forward.py";
  std::string gw_port = lab.gateway_url().substr(lab.gateway_url().rfind(':') + 1);
  gw_port = gw_port.substr(0, gw_port.find('/'));
  int near_gw = free_port(), near_ssh = free_port();
  auto sock = [&](const char* n) { return "unix:" + (dir / n).string(); };
  Helper lab_side({"python3", fwd, sock("lab-gw.sock") + "=tcp:127.0.0.1:" + gw_port,
                   sock("lab-ssh.sock") + "=tcp:127.0.0.1:" + std::to_string(lab.sshd_port()),
                   "tcp:127.0.0.1:" + std::to_string(near_gw) + "=" + sock("cli-gw.sock"),
                   "tcp:127.0.0.1:" + std::to_string(near_ssh) + "=" + sock("cli-ssh.sock")});
  Helper server_side({"ip", "netns", "exec", srv_ns, "python3", fwd,
                      "tcp:" + srv_ip + ":40001=" + sock("lab-gw.sock"),
                      "tcp:" + srv_ip + ":40002=" + sock("lab-ssh.sock")});
  Helper client_side({"ip", "netns", "exec", cli_ns, "python3", fwd,
                      sock("cli-gw.sock") + "=tcp:" + srv_ip + ":40001",
                      sock("cli-ssh.sock") + "=tcp:" + srv_ip + ":40002"});
  std::string gateway = "wss://127.0.0.1:" + std::to_string(near_gw) + "/ws";

  // OpenSSH's key and certificate.
  fs::path key = dir / "id";
  lab::run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
  {
    std::ifstream pub(key.string() + ".pub");
    std::string line;
    std::getline(pub, line);
    std::ofstream(key.string() + "-cert.pub") << lab.sign(line, "-1m:+12h") << "\n";
  }

  Runtime rt{0};
  testing::RecordingHost host;
  auto kp = conn::key_pair_from_seed(conn::random_seed());
  auto grant = lab.grant(kp.public_text);
  grant.tunnel.url = gateway;
  auto connection = testing::run_sync(rt, conn::connect_session(grant, std::move(kp.private_key)));

  make_random_file(dir / "local/big.bin", mib << 20, 1);
  make_random_file(dir / "remote/big.bin", mib << 20, 2);
  std::printf("transfers over a %s ms link: %zu MiB each way, %d runs; load average %s\n", rtt.c_str(), mib, runs,
              load_average().c_str());

  auto fresh = [&](const fs::path& p) {
    fs::remove_all(p);
    fs::create_directories(p);
    ::sync();
  };
  auto ours = [&](bool up, bool one_session = false) {
    fs::path target = up ? dir / "remote/in" : dir / "land";
    fresh(target);
    auto t0 = Clock::now();
    auto strand = asio::make_strand(rt.executor());
    asio::co_spawn(
        strand,
        [&]() -> awaitable<void> {
          auto session = co_await files::open(connection);
          session->set_timeout(std::chrono::seconds(120));
          files::Transfer t(host, "link", std::make_shared<std::atomic<bool>>(false), rt.blocking());
          if (!one_session)
            t.open_session = [&](std::function<void()> give_back) { return open_timed(connection, std::move(give_back)); };
          std::vector<std::string> sources{(dir / (up ? "local/big.bin" : "remote/big.bin")).string()};
          if (up)
            co_await files::upload(*session, sources, target.string(), t);
          else
            co_await files::download(*session, sources, target, t);
          co_await session->close();
        },
        asio::use_future)
        .get();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto openssh = [&](bool via_gateway, bool up) {
    fs::path target = up ? dir / "remote/in" : dir / "land";
    fresh(target);
    fs::path b = dir / "batch";
    std::ofstream(b) << (up ? "put " + (dir / "local/big.bin").string() : "get " + (dir / "remote/big.bin").string())
                     << " " << target.string() << "\n";
    std::vector<std::string> a = {"sftp", "-q", "-b", b.string(), "-i", key.string(),
                                  "-o", "CertificateFile=" + key.string() + "-cert.pub",
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "LogLevel=ERROR"};
    if (via_gateway) {
      a.push_back("-o");
      a.push_back("ProxyCommand=" + std::string(QUORVEL_LAB_PROXY) + " " + gateway + " lab-ticket " +
                  lab.info()["gateway_ca_file"].get<std::string>());
    } else {
      a.push_back("-P");
      a.push_back(std::to_string(near_ssh));
    }
    a.push_back(lab.user() + "@127.0.0.1");
    auto t0 = Clock::now();
    std::string out;
    if (lab::run_command(a, &out) != 0) throw std::runtime_error("sftp failed: " + out);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };

  for (bool up : {false, true}) {
    const char* name = up ? "upload" : "download";
    std::vector<double> o, o1, g, d;
    for (int r = 0; r < runs; ++r) {
      if (r % 2 == 0) {
        o.push_back(ours(up));
        if (!up) o1.push_back(ours(up, true));
        g.push_back(openssh(true, up));
        d.push_back(openssh(false, up));
      } else {
        d.push_back(openssh(false, up));
        g.push_back(openssh(true, up));
        if (!up) o1.push_back(ours(up, true));
        o.push_back(ours(up));
      }
      double mb = static_cast<double>(mib << 20) / 1e6;
      std::printf("  %s run %d: ours %.1f MB/s", name, r + 1, mb / o.back());
      if (!up) std::printf(", ours-1 %.1f MB/s", mb / o1.back());
      std::printf(", sftp via gateway %.1f MB/s, sftp direct %.1f MB/s (load %s)\n", mb / g.back(), mb / d.back(),
                  load_average().c_str());
      std::fflush(stdout);
    }
    double mb = static_cast<double>(mib << 20) / 1e6;
    std::printf("%s over %s ms: median ours %.1f MB/s", name, rtt.c_str(), mb / median(o));
    if (!up) std::printf(", ours-1 %.1f MB/s", mb / median(o1));
    std::printf(", sftp via gateway %.1f MB/s, sftp direct %.1f MB/s; speed ours/sftp-via-gateway %.2f, "
                "ours/sftp-direct %.2f",
                mb / median(g), mb / median(d), median(g) / median(o), median(d) / median(o));
    if (!up) std::printf(", ours-1/sftp-direct %.2f", median(d) / median(o1));
    std::printf(" (higher is better; load %s)\n", load_average().c_str());
    std::fflush(stdout);
  }
  testing::run_sync(rt, connection->disconnect());
  return 0;
}
