// Listing one folder of 10,000 entries (100 of them symbolic links) with fs_list's listing
// through the tunnel, against OpenSSH's `sftp -b` doing `ls -l` of the same folder straight to
// the same sshd.
//
//   ours:    files::list on an open browsing session (60 s time-out), through the pinned-TLS
//            WebSocket tunnel: OPENDIR, READDIRs, CLOSE, one STAT per link, then the sort.
//   openssh: `sftp -b` with `ls -l FOLDER`, no tunnel. Each run also connects and logs in, so a
//            batch with only `pwd` is timed too and its median taken off ("net").
//
// Usage: bench_fs_list [rounds] (default 9). Rounds alternate ABBA; each figure is a median and
// is printed with the load average at the time. Loopback only, through the device lab.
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
#include "files/list.hpp"
#include "files/open.hpp"
#include "files/sftp_pipe.hpp"
#include "lab/device_lab.hpp"
#include "util/lower_case.hpp"
#include "util/runtime.hpp"
#include "bench_util.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

using bench::load_average;
using bench::median;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class T>
T run_sync(Runtime& rt, awaitable<T> op) {
  return asio::co_spawn(rt.executor(), std::move(op), asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  lab::DeviceLab lab;
  Runtime rt(4);
  std::string dir = lab.info()["dir"];

  // 9,880 files, 20 folders, 50 links to files and 50 to folders.
  fs::path folder = fs::path(dir) / "bench-list";
  fs::create_directories(folder);
  for (int i = 0; i < 20; ++i) fs::create_directory(folder / ("Dir" + std::to_string(i)));
  for (int i = 0; i < 9880; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << i;
  for (int i = 0; i < 50; ++i) fs::create_symlink(folder / ("file-" + std::to_string(i) + ".txt"), folder / ("lf" + std::to_string(i)));
  for (int i = 0; i < 50; ++i) fs::create_symlink(folder / ("Dir" + std::to_string(i % 20)), folder / ("ld" + std::to_string(i)));

  // OpenSSH's key and certificate, on disk for the client; its two batches.
  std::string key = dir + "/bench_key";
  lab::run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
  std::string pub;
  std::getline(std::ifstream(key + ".pub"), pub);
  std::ofstream(key + "-cert.pub") << lab.sign(pub) << "\n";
  std::ofstream(dir + "/batch-ls") << "ls -l " << folder.string() << "\n";
  std::ofstream(dir + "/batch-pwd") << "pwd\n";
  auto sftp = [&](const std::string& batch) {
    return std::vector<std::string>{"sftp", "-q", "-b", batch, "-i", key, "-o", "CertificateFile=" + key + "-cert.pub",
                                    "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                    "-o", "LogLevel=ERROR", "-F", "/dev/null", "-P", std::to_string(lab.sshd_port()),
                                    lab.user() + "@127.0.0.1"};
  };

  auto kp = conn::key_pair_from_seed(conn::random_seed());
  auto c = run_sync(rt, conn::connect_session(lab.grant(kp.public_text), std::move(kp.private_key)));
  std::shared_ptr<files::SftpSession> session = run_sync(rt, files::open(c));
  session->set_timeout(std::chrono::seconds(60));

  std::size_t listed = 0;
  auto ours = [&] {
    auto t0 = Clock::now();
    listed = run_sync(rt, files::list(*session, folder.string())).size();
    return ms_since(t0);
  };
  auto openssh = [&](const std::string& batch) {
    auto t0 = Clock::now();
    std::string out;
    if (lab::run_command(sftp(batch), &out) != 0) {
      std::fprintf(stderr, "sftp failed\n");
      std::exit(1);
    }
    return ms_since(t0);
  };

  // Where our time goes: the folder read alone, and one request's round trip.
  auto read_only = [&] {
    auto t0 = Clock::now();
    run_sync(rt, session->list(folder.string()));
    return ms_since(t0);
  };
  auto round_trip = [&] {
    auto t0 = Clock::now();
    run_sync(rt, session->realpath("."));
    return ms_since(t0);
  };

  ours();  // warm-up of both, not counted
  openssh(dir + "/batch-ls");
  std::vector<double> a, b, base;
  std::vector<std::string> loads;
  for (int i = 0; i < rounds; ++i) {
    bool ours_first = i % 2 == 0 ? true : false;  // A B, B A, A B, ...
    if (ours_first) a.push_back(ours());
    b.push_back(openssh(dir + "/batch-ls"));
    base.push_back(openssh(dir + "/batch-pwd"));
    if (!ours_first) a.push_back(ours());
    loads.push_back(load_average());
  }
  std::vector<double> reads, trips, keys;
  for (int i = 0; i < rounds; ++i) reads.push_back(read_only());
  auto names = run_sync(rt, session->list(folder.string()));
  // The same read with no SSH and no tunnel: our client on a pipe to a local sftp-server.
  std::vector<double> piped;
  {
    auto [child, stream] = files::ChildProcess::spawn(rt.executor(), {"/usr/lib/openssh/sftp-server"});
    auto local = run_sync(rt, files::SftpSession::start(std::move(stream)));
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      run_sync(rt, local->list(folder.string()));
      piped.push_back(ms_since(t0));
    }
    run_sync(rt, local->close());
  }
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    std::size_t total = 0;
    for (const auto& n : names) total += text::lower_case(n.name).size();
    keys.push_back(ms_since(t0));
    if (total == 0) std::printf("?");
  }
  for (int i = 0; i < 200; ++i) trips.push_back(round_trip());
  double ma = median(a), mb = median(b), mbase = median(base);
  std::printf("fs_list of %zu entries (10,000 in the folder, 100 links), %d rounds, median ms\n", listed, rounds);
  for (int i = 0; i < rounds; ++i)
    std::printf("  round %d: ours %8.1f  openssh %8.1f  (pwd only %6.1f)  load %s\n", i + 1, a[i], b[i], base[i],
                loads[i].c_str());
  std::printf("  ours (tunnel, listing + link STATs + sort):   %8.1f\n", ma);
  std::printf("  openssh sftp -b 'ls -l' (with connect):       %8.1f\n", mb);
  std::printf("  openssh sftp -b 'pwd' (connect only):         %8.1f\n", mbase);
  std::printf("  ratio ours / openssh, whole run:              %8.2f  (below 1: ours faster)\n", mb > 0 ? ma / mb : 0.0);
  std::printf("  ratio ours / openssh, net of its connect:     %8.2f  (below 1: ours faster)\n",
              mb - mbase > 0 ? ma / (mb - mbase) : 0.0);
  std::printf("  of ours: the folder read alone (OPENDIR, READDIRs, CLOSE): %.1f; one round trip: %.2f;\n"
              "          the lower-case keys of all names: %.1f; the read on a local pipe, no SSH: %.1f\n",
              median(reads), median(trips), median(keys), median(piped));
  std::printf("  load average at the end: %s\n", load_average().c_str());
  run_sync(rt, session->close());
  run_sync(rt, c->disconnect());
  return 0;
}
