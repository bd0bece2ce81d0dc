// Connect time through the tunnel against OpenSSH straight to the same sshd, side by side.
//
//   ours:    given an access grant, the pinned-TLS WebSocket tunnel, SSH handshake, host-key
//            check, certificate login and readiness check ("grant → ready");
//   openssh: `ssh -p PORT user@127.0.0.1 true` with a certificate of the same CA, no tunnel.
//
// Usage: bench_connect_tunnel [rounds]   (default 20). Loopback only, through the device lab.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/grant.hpp"
#include "conn/session.hpp"
#include "lab/device_lab.hpp"
#include "util/runtime.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  lab::DeviceLab lab;
  Runtime rt(4);

  // OpenSSH's key and certificate, on disk for the client.
  std::string dir = lab.info()["dir"];
  std::string key = dir + "/bench_key";
  lab::run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
  std::string pub;
  {
    std::ifstream f(key + ".pub");
    std::getline(f, pub);
  }
  std::ofstream(key + "-cert.pub") << lab.sign(pub) << "\n";
  std::vector<std::string> ssh = {"ssh", "-q", "-i", key, "-o", "CertificateFile=" + key + "-cert.pub",
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-F", "/dev/null",
                                  "-p", std::to_string(lab.sshd_port()), lab.user() + "@127.0.0.1", "true"};

  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds + 1; ++i) {  // the first round of each warms up and is not counted
    auto kp = conn::key_pair_from_seed(conn::random_seed());
    auto grant = lab.grant(kp.public_text);
    auto t0 = Clock::now();
    auto c = asio::co_spawn(rt.executor(), conn::connect_session(grant, std::move(kp.private_key)),
                            asio::use_future)
                 .get();
    double a = ms_since(t0);
    asio::co_spawn(rt.executor(), c->disconnect(), asio::use_future).get();
    c.reset();

    auto t1 = Clock::now();
    int rc = lab::run_command(ssh);
    double b = ms_since(t1);
    if (rc != 0) {
      std::fprintf(stderr, "ssh failed with status %d\n", rc);
      return 1;
    }
    if (i > 0) {
      ours.push_back(a);
      theirs.push_back(b);
    }
  }
  double m_ours = median_ms(ours), m_theirs = median_ms(theirs);
  std::printf("connect, %d rounds (median ms)\n", rounds);
  std::printf("  tunnel + SSH + login + readiness (ours): %8.2f\n", m_ours);
  std::printf("  ssh straight to sshd, running true:      %8.2f\n", m_theirs);
  std::printf("  ratio ours / openssh:                    %8.2f\n", m_theirs > 0 ? m_ours / m_theirs : 0.0);
  return 0;
}
