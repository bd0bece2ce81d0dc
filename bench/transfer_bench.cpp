// Transfers against the device lab, side by side with OpenSSH's sftp in the same run:
//
//   bench_transfer_bench [MiB, default 1024] [runs, default 3] [small files, default 10000]
//                        [--only-ours] [--scratch DIR]
//
//   ours      transfer_start through the dispatcher: portal grant, our tunnel through the lab's
//             gateway, our SFTP client
//   gw        OpenSSH sftp through the same gateway (tools/lab/proxy.cpp as ProxyCommand)
//   direct    OpenSSH sftp straight to the same sshd
//
// One big file each way, then a tree of small 4 KiB files each way (sftp -r). The order of
// the clients alternates between runs (ABBA), and dirty pages are written back (sync) before
// every step so that no client pays for another one's writes. Printed: each time, the medians,
// and the speed ratios ours/OpenSSH (above 1: ours is faster), with the load average.
// --only-ours runs our client alone (for profiling) and counts its threads' wake-ups.
// --marks prints each step's start and end on CLOCK_MONOTONIC ("mark <step>|<client> <ns> <ns>"),
// for bench/sched_wakeups.py to cut a scheduler trace by.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "auth/tokens.hpp"
#include "lab/device_lab.hpp"
#include "lab/portal.hpp"
#include "support/recording_host.hpp"
#include "bench_util.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

using bench::load_average;
using bench::make_random_file;
using bench::median;

class DoneHost : public testing::RecordingHost {
 public:
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    if (event != "transfer-done") return;
    std::lock_guard lk(m_);
    done_[payload["id"].get<std::string>()] = payload;
    cv_.notify_all();
  }
  nlohmann::ordered_json wait(const std::string& id) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return done_.count(id) > 0; });
    return done_[id];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, nlohmann::ordered_json> done_;
};

// Voluntary context switches of every thread of this process so far, by thread name: each is
// a thread that went to sleep and was woken again.
std::map<std::string, long> wakeups_by_name() {
  std::map<std::string, long> out;
  for (auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "status");
    std::string line, name;
    while (std::getline(f, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[name] += std::stol(line.substr(24));
    }
  }
  return out;
}

long wakeups() {
  long total = 0;
  for (auto& [name, n] : wakeups_by_name()) total += n;
  return total;
}

// CPU seconds so far of this process (RUSAGE_SELF) or of its reaped children (RUSAGE_CHILDREN).
double cpu_of(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// sftp's ssh leaves its ProxyCommand helper behind to end on its own; as a subreaper this
// process inherits it, and reaps it here so that its CPU time counts among the children's.
void reap_helpers(const std::string& name) {
  const pid_t self = ::getpid();
  for (int tries = 0; tries < 300; ++tries) {  // 3 s at most
    bool waiting = false;
    for (auto& e : fs::directory_iterator("/proc")) {
      pid_t pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0) continue;
      std::ifstream f(e.path() / "stat");
      std::string line;
      if (!std::getline(f, line)) continue;
      auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
      if (line.substr(open + 1, close - open - 1) != name) continue;
      if (std::atoi(line.c_str() + close + 4) != self) continue;  // "pid (comm) S ppid"
      if (::waitpid(pid, nullptr, WNOHANG) != pid) waiting = true;
    }
    if (!waiting) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void settle() {
  ::sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void make_tree(const fs::path& root, int files) {
  fs::create_directories(root);
  for (int i = 0; i < files; ++i) {
    fs::path dir = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(dir);
    make_random_file(dir / ("f" + std::to_string(i)), 4096, static_cast<unsigned>(i));
  }
}

struct Bench {
  lab::DeviceLab lab;
  fs::path dir;
  fs::path key;
  DoneHost host;
  Runtime rt{0};
  App app{rt};
  int counter = 0;
  double last_cpu = 0;  // CPU seconds of the last step's client

  explicit Bench(const fs::path& scratch) {
    dir = scratch / ("quorvel-transfer-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "config");
    std::string address = "http://127.0.0.1:" + std::to_string(lab.portal_port());
    std::ofstream(dir / "config" / "portal.txt") << address;
    host.set_config_dir(dir / "config");
    auto tokens = lab::http(static_cast<unsigned short>(lab.portal_port()), "POST", "/_test/tokens").json();
    host.keychain().set(auth::kKeychainService, address, tokens["refresh_token"]);
    // A key and certificate for OpenSSH.
    key = dir / "id";
    lab::run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
    std::ifstream pub(key.string() + ".pub");
    std::string line;
    std::getline(pub, line);
    std::ofstream(key.string() + "-cert.pub") << lab.sign(line, "-1m:+12h") << "\n";
  }
  ~Bench() {
    testing::run_sync(rt, app.disconnect_all());
    fs::remove_all(dir);
  }

  double ours(const std::string& direction, const fs::path& source, const fs::path& target) {
    std::string id = "b" + std::to_string(++counter);
    std::promise<Outcome> p;
    double c0 = cpu_of(RUSAGE_SELF);
    auto t0 = Clock::now();
    dispatch(app, host, "transfer_start",
             {{"id", id}, {"lease", "mac"}, {"direction", direction}, {"sources", {source.string()}},
              {"target", target.string()}},
             [&p](Outcome o) { p.set_value(std::move(o)); });
    Outcome o = p.get_future().get();
    if (!o.ok) throw std::runtime_error("transfer_start: " + o.value.dump());
    auto done = host.wait(id);
    last_cpu = cpu_of(RUSAGE_SELF) - c0;
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!done["error"].is_null()) throw std::runtime_error("transfer: " + done.dump());
    return s;
  }

  double openssh(bool via_gateway, const std::string& batch) {
    fs::path b = dir / "batch";
    std::ofstream(b) << batch << "\n";
    std::vector<std::string> argv = {"sftp", "-q", "-b", b.string(), "-i", key.string(),
                                     "-o", "CertificateFile=" + key.string() + "-cert.pub",
                                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "LogLevel=ERROR", "-P", std::to_string(lab.sshd_port())};
    if (via_gateway) {
      argv.push_back("-o");
      argv.push_back("ProxyCommand=" + lab.proxy_command());
    }
    argv.push_back(lab.user() + "@127.0.0.1");
    double c0 = cpu_of(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    std::string out;
    int rc = lab::run_command(argv, &out);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (via_gateway) reap_helpers("quorvel-lab-pro");
    last_cpu = cpu_of(RUSAGE_CHILDREN) - c0;
    if (rc != 0) throw std::runtime_error("sftp failed: " + out);
    return s;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1024;
  int runs = 3, small = 10000;
  bool only_ours = false, marks = false;
  fs::path scratch = "/tmp";
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--only-ours") only_ours = true;
    else if (a == "--marks") marks = true;
    else if (a == "--scratch" && i + 1 < argc) scratch = argv[++i];
    else pos.push_back(a);
  }
  if (pos.size() > 0) mib = std::stoul(pos[0]);
  if (pos.size() > 1) runs = std::stoi(pos[1]);
  if (pos.size() > 2) small = std::stoi(pos[2]);

  ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // see reap_helpers
  Bench b(scratch);
  fs::path local = b.dir / "local", remote = b.dir / "remote", land = b.dir / "land";
  fs::create_directories(local);
  fs::create_directories(remote);
  make_random_file(local / "big.bin", mib << 20, 1);
  make_random_file(remote / "big.bin", mib << 20, 2);
  if (small > 0) {
    make_tree(local / "tree", small);
    make_tree(remote / "tree", small);
  }
  std::printf("transfer benchmark: %zu MiB each way, %d small files, %d runs; load average %s\n", mib, small, runs,
              load_average().c_str());

  // Each step copies into a fresh folder, removed afterwards.
  auto fresh = [&](const fs::path& p) {
    fs::remove_all(p);
    fs::create_directories(p);
    settle();
  };
  using Step = std::function<double()>;
  struct Kind {
    std::string name;
    Step ours, gw, direct;
  };
  std::vector<Kind> kinds;
  kinds.push_back({"upload " + std::to_string(mib) + " MiB",
                   [&] { fresh(remote / "in"); return b.ours("upload", local / "big.bin", remote / "in"); },
                   [&] { fresh(remote / "in"); return b.openssh(true, "put " + (local / "big.bin").string() + " " + (remote / "in").string()); },
                   [&] { fresh(remote / "in"); return b.openssh(false, "put " + (local / "big.bin").string() + " " + (remote / "in").string()); }});
  kinds.push_back({"download " + std::to_string(mib) + " MiB",
                   [&] { fresh(land); return b.ours("download", remote / "big.bin", land); },
                   [&] { fresh(land); return b.openssh(true, "get " + (remote / "big.bin").string() + " " + land.string()); },
                   [&] { fresh(land); return b.openssh(false, "get " + (remote / "big.bin").string() + " " + land.string()); }});
  if (small > 0) {
    kinds.push_back({"upload tree of " + std::to_string(small) + " x 4 KiB",
                     [&] { fresh(remote / "in"); return b.ours("upload", local / "tree", remote / "in"); },
                     [&] { fresh(remote / "in"); return b.openssh(true, "put -r " + (local / "tree").string() + " " + (remote / "in").string()); },
                     [&] { fresh(remote / "in"); return b.openssh(false, "put -r " + (local / "tree").string() + " " + (remote / "in").string()); }});
    kinds.push_back({"download tree of " + std::to_string(small) + " x 4 KiB",
                     [&] { fresh(land); return b.ours("download", remote / "tree", land); },
                     [&] { fresh(land); return b.openssh(true, "get -r " + (remote / "tree").string() + " " + land.string()); },
                     [&] { fresh(land); return b.openssh(false, "get -r " + (remote / "tree").string() + " " + land.string()); }});
  }

  auto mono_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  };
  std::map<std::string, std::vector<double>> cpu;  // "<step>|<client>": seconds per run
  // Each step under its CPU count and its mark.
  for (Kind& k : kinds) {
    for (auto [step, who] : {std::pair{&k.ours, "ours"}, std::pair{&k.gw, "gw"}, std::pair{&k.direct, "direct"}}) {
      Step inner = *step;
      *step = [&, inner, who = std::string(who), name = k.name]() {
        // The step's preparation (a fresh folder, sync) runs inside it: mark from its own clock.
        long long t0 = mono_ns();
        double s = inner();
        long long t1 = mono_ns();
        cpu[name + "|" + who].push_back(b.last_cpu);
        if (!marks) return s;
        long long start = t1 - static_cast<long long>(s * 1e9);
        std::printf("mark %s|%s %lld %lld\n", name.c_str(), who.c_str(), std::max(start, t0), t1);
        std::fflush(stdout);
        return s;
      };
    }
  }

  for (Kind& k : kinds) {
    std::vector<double> ours, gw, direct;
    for (int r = 0; r < runs; ++r) {
      if (only_ours) {
        auto before = wakeups_by_name();
        long w0 = wakeups();
        ours.push_back(k.ours());
        long w = wakeups() - w0;
        const double chunks = static_cast<double>(mib * 4);
        std::printf("  %s run %d: ours %.2f s, %ld thread wake-ups (%.1f per 256 KiB of the big file:", k.name.c_str(),
                    r + 1, ours.back(), w, static_cast<double>(w) / chunks);
        for (auto& [name, n] : wakeups_by_name())
          if (n - before[name] > 0)
            std::printf(" %s %.1f", name.c_str(), static_cast<double>(n - before[name]) / chunks);
        std::printf(") (load %s)\n", load_average().c_str());
        continue;
      }
      // ABBA: ours first in even runs, last in odd ones.
      if (r % 2 == 0) {
        ours.push_back(k.ours());
        gw.push_back(k.gw());
        direct.push_back(k.direct());
      } else {
        direct.push_back(k.direct());
        gw.push_back(k.gw());
        ours.push_back(k.ours());
      }
      std::printf("  %s run %d: ours %.2f s, sftp via gateway %.2f s, sftp direct %.2f s (load %s)\n",
                  k.name.c_str(), r + 1, ours.back(), gw.back(), direct.back(), load_average().c_str());
      std::fflush(stdout);
    }
    double mo = median(ours);
    if (only_ours) {
      std::printf("%s: median ours %.2f s\n", k.name.c_str(), mo);
      continue;
    }
    double mg = median(gw), md = median(direct);
    // Per file for the trees, per run for the big files.
    double per = k.name.find("tree") != std::string::npos ? small / 1000.0 : 1;
    std::printf("cpu %s: median ours %.3f, sftp via gateway %.3f, sftp direct %.3f %s (load %s)\n", k.name.c_str(),
                median(cpu[k.name + "|ours"]) / per, median(cpu[k.name + "|gw"]) / per,
                median(cpu[k.name + "|direct"]) / per, per == 1 ? "s" : "ms a file", load_average().c_str());
    std::printf("%s: median ours %.2f s, sftp via gateway %.2f s, sftp direct %.2f s; speed ours/sftp-via-gateway "
                "%.2f, ours/sftp-direct %.2f (load %s)\n",
                k.name.c_str(), mo, mg, md, mg / mo, md / mo, load_average().c_str());
    std::fflush(stdout);
  }
  fs::remove_all(land);
  return 0;
}
