// Channel throughput of our SSH session over a given TCP address, one direction per run.
//
//   bench_link_channel HOST PORT USER CA_KEY HOST_KEY_LINE down PATH [WINDOW]
//   bench_link_channel HOST PORT USER CA_KEY HOST_KEY_LINE up BYTES
//
// Makes a fresh key pair, has CA_KEY (an OpenSSH user CA's private key file) sign it with
// ssh-keygen, connects straight to HOST:PORT (no tunnel), checks the host key against
// HOST_KEY_LINE and logs in with the certificate, as the client does. Then:
//   down: exec "cat PATH" and read everything (the server's data, our window: the wide one of
//         transfers, or WINDOW bytes, e.g. a terminal's);
//   up:   exec "cat > /dev/null" and write BYTES, then end of file (our writes, the server's window).
// Prints one line: "<direction> <bytes> <seconds> <MB/s>", timed from the exec request to the
// channel's close. bench/ssh_link.sh runs it over the 50 ms link beside OpenSSH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "conn/actor.hpp"
#include "conn/grant.hpp"
#include "conn/session.hpp"
#include "error/app_error.hpp"
#include "util/runtime.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T run(Runtime& rt, awaitable<T> op) {
  return boost::asio::co_spawn(rt.executor(), std::move(op), boost::asio::use_future).get();
}

std::string sign(const std::string& ca_key, const std::string& user, const std::string& public_text) {
  auto dir = std::filesystem::temp_directory_path() / ("bench-link-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pub = dir / "key.pub";
  std::ofstream(pub) << public_text << "\n";
  std::string cmd = "ssh-keygen -q -s '" + ca_key + "' -I bench -n '" + user + "' -V -1m:+1h '" + pub.string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ssh-keygen -s failed");
  std::ifstream f(dir / "key-cert.pub");
  std::string cert;
  std::getline(f, cert);
  std::filesystem::remove_all(dir);
  return cert;
}

int tcp_connect(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

awaitable<std::uint64_t> download(conn::Conn& c, std::string path, std::uint32_t window) {
  auto ch = co_await c.open_channel(window);
  co_await ch->request_exec("cat '" + path + "'");
  std::uint64_t got = 0;
  while (auto m = co_await ch->read()) {
    if (m->kind == conn::ChannelMsg::Kind::Data) got += m->data.size();
    if (m->kind == conn::ChannelMsg::Kind::Close) break;
  }
  co_return got;
}

awaitable<std::uint64_t> upload(conn::Conn& c, std::uint64_t bytes) {
  auto ch = co_await c.open_channel();
  co_await ch->request_exec("cat > /dev/null");
  std::string chunk(1 << 20, 'x');
  for (std::uint64_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + (i >> 9));
  std::uint64_t sent = 0;
  while (sent < bytes) {
    auto n = std::min<std::uint64_t>(chunk.size(), bytes - sent);
    co_await ch->write(std::string_view(chunk.data(), n));
    sent += n;
  }
  co_await ch->send_eof();
  while (auto m = co_await ch->read())
    if (m->kind == conn::ChannelMsg::Kind::Close) break;
  co_return sent;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && !(argc == 9 && std::string(argv[6]) == "down")) {
    std::fprintf(stderr, "usage: %s HOST PORT USER CA_KEY HOST_KEY_LINE down PATH [WINDOW] | ... up BYTES\n", argv[0]);
    return 2;
  }
  std::string host = argv[1], user = argv[3], ca = argv[4], host_key = argv[5], dir = argv[6], what = argv[7];
  int port = std::atoi(argv[2]);
  auto window = argc == 9 ? static_cast<std::uint32_t>(std::strtoul(argv[8], nullptr, 10)) : conn::kWideWindow;
  try {
    Runtime rt(2);
    auto kp = conn::key_pair_from_seed(conn::random_seed());
    auto cert = conn::parse_certificate(sign(ca, user, kp.public_text));
    conn::attach_certificate(cert, kp.private_key);
    conn::SessionParams p;
    p.fd = tcp_connect(host, port);
    p.user = user;
    p.host_check = std::make_shared<conn::HostCheck>(conn::parse_host_keys({host_key}));
    p.login_key = std::move(kp.private_key);
    p.expires = conn::expiry_time(cert.valid_before);
    auto session = run(rt, conn::start_session(std::move(p)));

    auto start = Clock::now();
    std::uint64_t n = dir == "down" ? run(rt, download(*session, what, window))
                                    : run(rt, upload(*session, std::strtoull(what.c_str(), nullptr, 10)));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    run(rt, session->disconnect());
    std::printf("%s %llu %.3f %.2f\n", dir.c_str(), static_cast<unsigned long long>(n), secs, n / secs / 1e6);
    return 0;
  } catch (const AppError& e) {
    std::fprintf(stderr, "bench_link_channel: %s\n", e.detail().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_link_channel: %s\n", e.what());
  }
  return 1;
}
