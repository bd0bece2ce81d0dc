// The core under load against the device lab, through the dispatcher as the window drives it,
// beside OpenSSH doing the same work through the same gateway in the same run:
// 20 terminals (10 on each of the lab's two devices) printing as fast as they can while 4
// transfers of 256 MiB run (an upload and a download on each device), and an idle terminal
// whose keystroke echo is timed all along.
//
//   bench_load [terminal lines, default 1000000] [MiB per transfer, default 256] [rounds, default 1]
//
// A round is four runs in the order ours, OpenSSH, OpenSSH, ours (ABBA). OpenSSH's side: five
// master connections through the gateway (tools/lab/proxy.cpp as ProxyCommand), the same
// sessions on each as ours (`ssh -tt` shells, `sftp -b` for the transfers), and an idle
// `ssh -tt` running `cat` whose echo is timed the same way.
//
// Checked on both sides: every terminal's output arrives whole and in order (SHA-256 of what
// arrived between its markers against the expected text), every transfer ends without an error
// and its copy has the source's SHA-256. Echo figures (median, 95th percentile, largest) are
// printed for the whole run and for the part where every terminal's output is already flowing;
// ours must stay under 20 ms. Exit status 1 when a check of ours fails.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "auth/tokens.hpp"
#include "lab/device_lab.hpp"
#include "lab/portal.hpp"
#include "support/recording_host.hpp"
#include "util/base64.hpp"
#include "util/fair_queue.hpp"
#include "util/echo_trace.hpp"
#include "bench_util.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using bench::load_average;
using bench::make_random_file;
using bench::sha256;
using bench::sha256_file;

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// What one terminal printed, and when its first marker arrived.
struct Term {
  std::string text;
  bool exited = false;
  std::optional<Clock::time_point> began;  // "BEGIN" seen
};

// Notes when a terminal's output first holds the opening marker; `added` bytes were just added.
void note_begin(Term& t, std::size_t added) {
  if (t.began) return;
  std::size_t from = t.text.size() - added;
  from = from > 8 ? from - 8 : 0;
  if (t.text.find("BEGIN\r\n", from) != std::string::npos) t.began = Clock::now();
}

// Terminal output kept whole, transfer ends, and a watch for the echo terminal. Events are
// taken as the window takes them: queued at once on the emitting thread in the window's order
// (FairQueue by event_source), and handled (decoded, kept, "taken") in batches of about
// kEventBatchBytes on a thread of the host's own, which stands in for the window's main loop.
class LoadHost : public testing::RecordingHost {
 public:
  LoadHost() { consumer_ = std::thread([this] { consume(); }); }
  ~LoadHost() override {
    {
      std::lock_guard lk(qm_);
      stop_ = true;
    }
    qcv_.notify_all();
    consumer_.join();
  }
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    emit_output(event, std::move(payload), {});
  }
  void emit_output(std::string_view event, nlohmann::ordered_json payload, std::function<void()> taken) override {
    {
      const std::int64_t source = event_source(event, payload);
      const std::size_t bytes = event_bytes(payload);
      std::lock_guard lk(qm_);
      pending_.push(source, bytes, {std::string(event), std::move(payload), std::move(taken)});
    }
    qcv_.notify_one();
  }
  template <class P>
  bool wait(P pred, Clock::duration limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return pred(); });
  }
  // Under the host's lock. `wait` wakes for the watched terminal's output, as a reader of one
  // terminal would, and for every end; other terminals' output only counts there.
  void watch(std::uint32_t id) { watched_ = id; }
  Term& term(std::uint32_t id) { return terms_[id]; }
  std::map<std::string, nlohmann::ordered_json>& done() { return done_; }
  std::mutex& mutex() { return m_; }

 private:
  struct Pending {
    std::string event;
    nlohmann::ordered_json payload;
    std::function<void()> taken;
  };
  void consume() {
    for (;;) {
      std::vector<Pending> batch;
      {
        std::unique_lock lk(qm_);
        qcv_.wait(lk, [&] { return stop_ || !pending_.empty(); });
        if (pending_.empty()) return;
        batch = pending_.take(kEventBatchBytes);
      }
#ifdef QUORVEL_ECHO_TRACE
      bool has_echo = false;
      {
        const std::uint32_t echo_id = echo_trace::echo_term.load();
        std::int64_t bytes = 0, ahead = -1;
        for (auto& p : batch) {
          if (p.event != "term-data") continue;
          if (ahead < 0 && p.payload["id"].get<std::uint32_t>() == echo_id) ahead = bytes;
          bytes += static_cast<std::int64_t>(p.payload["data"].get_ref<const std::string&>().size());
        }
        if (ahead >= 0) {
          has_echo = true;
          int k = echo_trace::cur.load();
          echo_trace::mark(echo_trace::HostBatch);
          if (k >= 0 && k < echo_trace::kKeys && echo_trace::keys[k].batch_bytes == 0) {
            echo_trace::keys[k].batch_bytes = bytes;
            echo_trace::keys[k].batch_events = static_cast<std::int64_t>(batch.size());
            echo_trace::keys[k].ahead_bytes = ahead;
          }
        }
      }
#endif
      std::vector<std::string> bytes(batch.size());
      for (std::size_t i = 0; i < batch.size(); ++i)
        if (batch[i].event == "term-data")
          bytes[i] = *base64::decode(batch[i].payload["data"].get_ref<const std::string&>());
      bool wake = false;  // the watched terminal's output, a terminal's or a transfer's end
      {
        std::lock_guard lk(m_);
        for (std::size_t i = 0; i < batch.size(); ++i) {
          auto& [event, payload, taken] = batch[i];
          if (event == "term-data") {
            const auto id = payload["id"].get<std::uint32_t>();
            auto& t = terms_[id];
            t.text += bytes[i];
            note_begin(t, bytes[i].size());
            if (watched_ && id == *watched_) wake = true;
          } else if (event == "term-exit") {
            terms_[payload["id"].get<std::uint32_t>()].exited = true;
            wake = true;
          } else if (event == "transfer-done") {
            done_[payload["id"].get<std::string>()] = payload;
            wake = true;
          }
        }
      }
      QUORVEL_ECHO_MARK_IF(has_echo, HostDone);
      if (wake) cv_.notify_all();
      for (auto& e : batch)
        if (e.taken) e.taken();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint32_t, Term> terms_;
  std::map<std::string, nlohmann::ordered_json> done_;
  std::optional<std::uint32_t> watched_;  // under m_
  std::mutex qm_;
  std::condition_variable qcv_;
  FairQueue<Pending> pending_;    // under qm_
  bool stop_ = false;             // under qm_
  std::thread consumer_;
};

nlohmann::ordered_json call(App& app, Host& host, const std::string& cmd, nlohmann::json args) {
  std::promise<Outcome> p;
  auto f = p.get_future();
  dispatch(app, host, cmd, std::move(args), [&p](Outcome o) { p.set_value(std::move(o)); });
  if (f.wait_for(120s) != std::future_status::ready) throw std::runtime_error(cmd + ": no answer");
  Outcome o = f.get();
  if (!o.ok) throw std::runtime_error(cmd + ": " + o.value.dump());
  return o.value;
}

// --- a child process on a pseudo-terminal ---------------------------------------------------

struct Proc {
  pid_t pid = -1;
  int in = -1, out = -1;
  Proc() = default;
  Proc(const Proc&) = delete;
  ~Proc() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  int wait() {
    int st = 0;
    ::waitpid(std::exchange(pid, -1), &st, 0);
    return st;
  }
};

// A child process with standard input, output and error on a pseudo-terminal of `cols` x
// `rows`, as when a person runs it; `in` and `out` are its controlling side.
std::unique_ptr<Proc> spawn_on_pty(const std::vector<std::string>& argv, unsigned short cols, unsigned short rows) {
  int master = -1;
  winsize ws{rows, cols, 0, 0};
  auto p = std::make_unique<Proc>();
  p->pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (p->pid < 0) throw std::runtime_error("forkpty");
  if (p->pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  p->out = master;
  p->in = ::dup(master);
  return p;
}

void write_all(int fd, const std::string& s) {
  for (std::size_t done = 0; done < s.size();) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) throw std::runtime_error("write to a child failed");
    done += static_cast<std::size_t>(n);
  }
}

// --- what both sides share -----------------------------------------------------------------

// A thread that is stopped and joined however its scope is left.
struct Sampler {
  std::atomic<bool> running{true};
  std::thread t;
  template <class F>
  void start(F f) {
    t = std::thread(std::move(f));
  }
  void stop() {
    running = false;
    if (t.joinable()) t.join();
  }
  ~Sampler() { stop(); }
};

struct Echo {
  double at_s;  // seconds into the run when the key was typed
  double ms;
};

struct Result {
  std::string who;
  std::vector<Echo> echoes;
  double flowing_s = 0;       // every terminal's output had begun
  double streams_end_s = 0;   // the last terminal had ended
  int terms_ok = 0;
  double term_mib = 0;
  std::vector<std::pair<std::string, double>> transfers;  // id, seconds ("-1": failed)
  bool ok = true;             // terminals, transfers and the end all held
  std::string load_start, load_end;
  double machine_cpu_s = 0;   // CPU time the machine spent busy during the run (both sides)
  double own_cpu_s = 0;       // of it, this process's (ours: the core and the host)
};

// Both CPU clocks at the start of a run, and what they gained by its end.
struct CpuMeter {
  double machine = bench::machine_busy_seconds(), own = process_seconds();
  static double process_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }
  void stop(Result& r) const {
    r.machine_cpu_s = bench::machine_busy_seconds() - machine;
    r.own_cpu_s = process_seconds() - own;
  }
};

// Times single keys typed into an idle `cat` until `running` goes false: `type` sends a key
// and returns at once, `echoed` waits (at most the limit given) until an "x" has come back
// since `forget` last ran.
void sample_echo(std::atomic<bool>& running, Clock::time_point start, std::vector<Echo>& out,
                 const std::function<void(const std::string&)>& type, const std::function<bool(Clock::duration)>& echoed,
                 const std::function<void()>& forget) {
  while (running) {
    forget();
    auto t0 = Clock::now();
    type("x");
    bool got = echoed(10s);
    double ms = got ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : 10000.0;
    out.push_back({seconds_between(start, t0), ms});
    if (out.size() % 64 == 0) {  // keep the line short: end it, and let cat's copy of it pass
      type("\n");
      std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(50ms);
  }
}

struct Files {
  struct Job {
    std::string id;
    unsigned conn;  // which of the four connections carries it
    std::string direction;
    fs::path source, target, copy;
  };
  std::vector<Job> jobs;
};

// The terminal's text between its markers has the expected SHA-256.
bool whole(const std::string& text, const std::string& expected_sha) {
  auto b = text.find("BEGIN\r\n");
  auto e = b == std::string::npos ? std::string::npos : text.find("END\r\n", b);
  std::string got = e == std::string::npos ? std::string() : text.substr(b, e - b);
  return sha256(got) == expected_sha;
}

bool copy_matches(const Files::Job& j) {
  return fs::exists(j.copy) && sha256_file(j.copy) == sha256_file(j.source);
}

void clear_copies(const Files& files) {
  for (auto& j : files.jobs) fs::remove(j.copy);
}

// The markers are split in the command line, so that its echo never contains them.
std::string stream_command(long lines) {
  return "printf '%s%s\\n' BE GIN; seq 1 " + std::to_string(lines) + "; printf '%s%s\\n' EN D; exit\n";
}

#ifdef QUORVEL_ECHO_TRACE
// Where the time of each echo went, hop by hop (ms): percentiles over the keys while every
// stream flowed, then the split of the slow ones.
void print_trace(const Result& r) {
  using namespace echo_trace;
  std::vector<std::vector<double>> hops(kPoints);
  std::vector<int> slow;
  std::vector<double> bb, ahead;
  for (std::size_t i = 0; i < r.echoes.size() && i < kKeys; ++i) {
    auto& k = keys[i];
    if (k.t[Type] == 0 || k.t[Seen] == 0) continue;
    std::int64_t prev = k.t[Type];
    for (int p = 1; p < kPoints; ++p) {
      std::int64_t v = k.t[p];
      if (v == 0) continue;
      hops[p].push_back((v - prev) / 1e6);
      prev = v;
    }
    if (k.batch_bytes) bb.push_back(k.batch_bytes / 1024.0), ahead.push_back(k.ahead_bytes / 1024.0);
    if (r.echoes[i].ms > 15) slow.push_back(static_cast<int>(i));
  }
  auto pct = [](std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * q))];
  };
  std::printf("  trace (ms from the previous point): point n median p90 p99 max\n");
  for (int p = 1; p < kPoints; ++p)
    std::printf("    %-17s %5zu %7.2f %7.2f %7.2f %7.2f\n", kNames[p], hops[p].size(), pct(hops[p], .5), pct(hops[p], .9),
                pct(hops[p], .99), pct(hops[p], 1));
  std::printf("    host batch holding the echo: KiB median %.0f p90 %.0f max %.0f; KiB ahead of it median %.0f p90 %.0f max %.0f\n",
              pct(bb, .5), pct(bb, .9), pct(bb, 1), pct(ahead, .5), pct(ahead, .9), pct(ahead, 1));
  std::printf("  slow echoes (> 15 ms): %zu\n", slow.size());
  int shown = 0;
  for (int i : slow) {
    if (shown++ >= 25) break;
    auto& k = keys[i];
    std::printf("    %.1f ms at %.1f s:", r.echoes[i].ms, r.echoes[i].at_s);
    std::int64_t prev = k.t[Type];
    for (int p = 1; p < kPoints; ++p) {
      std::int64_t v = k.t[p];
      if (v == 0) continue;
      std::printf(" %s %.1f", kNames[p], (v - prev) / 1e6);
      prev = v;
    }
    std::printf(" | batch %lld KiB %lld ev, %lld KiB ahead\n", static_cast<long long>(k.batch_bytes / 1024),
                static_cast<long long>(k.batch_events), static_cast<long long>(k.ahead_bytes / 1024));
  }
  std::fflush(stdout);
}
#endif

// --- ours ------------------------------------------------------------------------------------

struct Ours {
  App& app;
  LoadHost& host;
  std::vector<std::string> conns;  // the four leases that carry the load
  std::string echo_lease;
  int runs = 0;  // transfer ids stay unique across runs

  std::uint32_t open(const std::string& lease) {
    return call(app, host, "term_open", {{"lease", lease}, {"cols", 200}, {"rows", 50}}).get<std::uint32_t>();
  }
  void quiet(std::uint32_t id) {  // until its output has stopped for a moment
    for (;;) {
      std::size_t before;
      {
        std::lock_guard lk(host.mutex());
        before = host.term(id).text.size();
      }
      std::this_thread::sleep_for(300ms);
      std::lock_guard lk(host.mutex());
      if (host.term(id).text.size() == before && before > 0) return;
    }
  }

  Result run(long lines, const Files& files, const std::string& expected_sha, std::size_t mib) {
    Result r;
    r.who = "ours";
    ++runs;
    auto tid = [&](const Files::Job& j) { return j.id + "-" + std::to_string(runs); };
    clear_copies(files);
    std::uint32_t echo = open(echo_lease);
#ifdef QUORVEL_ECHO_TRACE
    echo_trace::echo_term = echo;
#endif
    {
      std::lock_guard lk(host.mutex());
      host.watch(echo);
    }
    quiet(echo);
    call(app, host, "term_write", {{"id", echo}, {"data", "exec cat\n"}});
    quiet(echo);
    std::vector<std::uint32_t> streams;
    for (int i = 0; i < 20; ++i) streams.push_back(open(conns[i % 4]));
    for (auto id : streams) quiet(id);
    {
      std::lock_guard lk(host.mutex());
      host.done().clear();
    }

    r.load_start = load_average();
    CpuMeter cpu;
    Sampler sampler;
    const auto start = Clock::now();
    sampler.start([&] {
      sample_echo(
          sampler.running, start, r.echoes,
          [&](const std::string& k) {
#ifdef QUORVEL_ECHO_TRACE
            if (k == "x") {
              int i = static_cast<int>(r.echoes.size()) % echo_trace::kKeys;
              for (auto& t : echo_trace::keys[i].t) t = 0;
              echo_trace::keys[i].batch_bytes = 0;
              echo_trace::cur = i;
              echo_trace::mark(echo_trace::Type);
            }
#endif
            call(app, host, "term_write", {{"id", echo}, {"data", k}});
          },
          [&](Clock::duration limit) {
            bool got = host.wait([&] { return host.term(echo).text.find('x') != std::string::npos; }, limit);
#ifdef QUORVEL_ECHO_TRACE
            echo_trace::mark(echo_trace::Seen);
            echo_trace::cur = -1;
#endif
            return got;
          },
          [&] {
            std::lock_guard lk(host.mutex());
            host.term(echo).text.clear();
          });
    });

    const std::string command = stream_command(lines);
    for (auto id : streams) call(app, host, "term_write", {{"id", id}, {"data", command}});
    for (auto& j : files.jobs)
      call(app, host, "transfer_start",
           {{"id", tid(j)}, {"lease", conns[j.conn]}, {"direction", j.direction}, {"sources", {j.source.string()}},
            {"target", j.target.string()}});

    std::map<std::string, double> transfer_s;
    bool ended = host.wait(
        [&] {
          double now = seconds_between(start, Clock::now());
          bool all = true;
          for (auto id : streams) {
            if (!host.term(id).exited) all = false;
          }
          if (all && r.streams_end_s == 0) r.streams_end_s = now;
          for (auto& j : files.jobs) {
            if (host.done().count(tid(j))) {
              if (!transfer_s.count(j.id)) transfer_s[j.id] = now;
            } else {
              all = false;
            }
          }
          return all;
        },
        900s);
    sampler.stop();
    cpu.stop(r);
    r.load_end = load_average();
    r.ok = ended;
#ifdef QUORVEL_ECHO_TRACE
    print_trace(r);
#endif
    if (!ended) std::printf("  ours: FAIL: not everything ended within 900 s\n");

    std::size_t bytes = 0;
    Clock::time_point flowing = start;
    for (auto id : streams) {
      std::lock_guard lk(host.mutex());
      Term& t = host.term(id);
      bytes += t.text.size();
      if (t.began) flowing = std::max(flowing, *t.began);
      if (whole(t.text, expected_sha)) ++r.terms_ok;
      else r.ok = false;
      t = Term{};  // the next run's terminals have other ids; free the text
    }
    r.flowing_s = seconds_between(start, flowing);
    r.term_mib = bytes / 1048576.0;
    for (auto& j : files.jobs) {
      nlohmann::ordered_json d;
      {
        std::lock_guard lk(host.mutex());
        d = host.done()[tid(j)];
      }
      bool same = d["error"].is_null() && copy_matches(j);
      if (!same) {
        r.ok = false;
        std::printf("  ours: FAIL: %s %s\n", j.id.c_str(), d.dump().c_str());
      }
      r.transfers.push_back({j.id, same ? transfer_s[j.id] : -1});
    }
    (void)mib;
    for (auto id : streams) call(app, host, "term_close", {{"id", id}});  // as the page closes the tab
    call(app, host, "term_close", {{"id", echo}});
    return r;
  }
};

// --- OpenSSH -----------------------------------------------------------------------------------

class OpenSsh {
 public:
  // Five master connections through the gateway: the four that carry the load (devices
  // "mac", "pwchange", "mac", "pwchange") and the idle terminal's (device "mac").
  OpenSsh(lab::DeviceLab& lab, const fs::path& dir) : lab_(lab), dir_(dir) {
    key_ = (dir_ / "ssh_key").string();
    fs::remove(key_);
    fs::remove(key_ + ".pub");
    if (lab::run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key_}) != 0)
      throw std::runtime_error("ssh-keygen failed");
    std::ifstream pub(key_ + ".pub");
    std::string line;
    std::getline(pub, line);
    std::ofstream(key_ + "-cert.pub") << lab.sign(line, "-1m:+12h") << "\n";
  }
  ~OpenSsh() { stop_masters(); }

  void start_masters() {
    const char* devices[] = {"mac", "pwchange", "mac", "pwchange", "mac"};
    for (int i = 0; i < 5; ++i) {
      std::string ctl = (dir_ / ("ctl-" + std::to_string(i))).string();
      fs::remove(ctl);
      auto a = base(ctl, {"-M", "-f", "-N", "-o", "ControlPersist=no", "-o",
                          "ProxyCommand=" + lab_.proxy_command(devices[i])});
      if (lab::run_command(a) != 0) throw std::runtime_error("ssh master failed");
      ctls_.push_back(ctl);
    }
  }
  void stop_masters() {
    std::string ignored;
    for (auto& c : ctls_) lab::run_command(base(c, {"-q", "-O", "exit"}), &ignored);
    ctls_.clear();
  }

  // A shell through master `i`.
  std::unique_ptr<Proc> shell(unsigned i) const { return spawn_on_pty(base(ctls_.at(i), {"-tt"}), 200, 50); }
  // `sftp -b` through master `i`; its exit status.
  int sftp(unsigned i, const std::string& batch_text, const std::string& name) const {
    fs::path b = dir_ / ("batch-" + name);
    std::ofstream(b) << batch_text << "\n";
    std::vector<std::string> a = {"sftp", "-q", "-b", b.string(), "-o", "ControlPath=" + ctls_.at(i),
                                  "-o", "ControlMaster=no", "-o", "StrictHostKeyChecking=no",
                                  "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                                  "-P", std::to_string(lab_.sshd_port()), lab_.user() + "@127.0.0.1"};
    return lab::run_command(a);
  }

 private:
  std::vector<std::string> base(const std::string& ctl, std::vector<std::string> extra) const {
    std::vector<std::string> a = {"ssh", "-S", ctl, "-i", key_, "-o", "CertificateFile=" + key_ + "-cert.pub",
                                  "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no",
                                  "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                                  "-p", std::to_string(lab_.sshd_port())};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(lab_.user() + "@127.0.0.1");
    return a;
  }
  lab::DeviceLab& lab_;
  fs::path dir_;
  std::string key_;
  std::vector<std::string> ctls_;
};

// A shell's output, read by a thread of its own.
struct Reader {
  explicit Reader(Proc& p) : proc(p), t([this] { loop(); }) {}
  ~Reader() {
    if (t.joinable() && proc.pid > 0) ::kill(proc.pid, SIGTERM);  // left early: end the process
    finish();
  }
  void finish() {
    if (t.joinable()) t.join();
  }
  void loop() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(proc.out, buf.data(), buf.size());
      std::lock_guard lk(m);
      if (n <= 0) {
        term.exited = true;
        cv.notify_all();
        return;
      }
      term.text.append(buf.data(), static_cast<std::size_t>(n));
      note_begin(term, static_cast<std::size_t>(n));
      cv.notify_all();
    }
  }
  std::size_t size() {
    std::lock_guard lk(m);
    return term.text.size();
  }
  void quiet() {
    for (;;) {
      std::size_t before = size();
      std::this_thread::sleep_for(300ms);
      if (size() == before && before > 0) return;
    }
  }
  Proc& proc;
  std::mutex m;
  std::condition_variable cv;
  Term term;
  std::thread t;
};

Result run_openssh(OpenSsh& ssh, long lines, const Files& files, const std::string& expected_sha) {
  Result r;
  r.who = "OpenSSH";
  clear_copies(files);
  ssh.start_masters();
  auto echo_proc = ssh.shell(4);
  auto echo = std::make_unique<Reader>(*echo_proc);
  echo->quiet();
  write_all(echo_proc->in, "exec cat\n");
  echo->quiet();
  std::vector<std::unique_ptr<Proc>> procs;
  std::vector<std::unique_ptr<Reader>> readers;
  for (unsigned i = 0; i < 20; ++i) {
    procs.push_back(ssh.shell(i % 4));
    readers.push_back(std::make_unique<Reader>(*procs.back()));
  }
  for (auto& rd : readers) rd->quiet();

  r.load_start = load_average();
  CpuMeter cpu;
  Sampler sampler;
  const auto start = Clock::now();
  sampler.start([&] {
    sample_echo(
        sampler.running, start, r.echoes, [&](const std::string& k) { write_all(echo_proc->in, k); },
        [&](Clock::duration limit) {
          std::unique_lock lk(echo->m);
          return echo->cv.wait_for(lk, limit, [&] { return echo->term.text.find('x') != std::string::npos; });
        },
        [&] {
          std::lock_guard lk(echo->m);
          echo->term.text.clear();
        });
  });

  const std::string command = stream_command(lines);
  for (auto& p : procs) write_all(p->in, command);
  std::vector<std::future<std::pair<int, double>>> transfers;
  for (auto& j : files.jobs) {
    std::string batch = j.direction == "upload" ? "put " + j.source.string() + " " + j.target.string() + "/"
                                                : "get " + j.source.string() + " " + j.target.string() + "/";
    transfers.push_back(std::async(std::launch::async, [&ssh, &j, batch, start] {
      int rc = ssh.sftp(j.conn, batch, j.id);
      return std::pair<int, double>{rc, seconds_between(start, Clock::now())};
    }));
  }
  for (auto& p : procs) p->wait();
  std::size_t bytes = 0;
  Clock::time_point flowing = start;
  for (auto& rd : readers) {
    rd->finish();  // its shell's output read to the end
    bytes += rd->term.text.size();
    if (rd->term.began) flowing = std::max(flowing, *rd->term.began);
    if (whole(rd->term.text, expected_sha)) ++r.terms_ok;
    else r.ok = false;
  }
  readers.clear();
  r.streams_end_s = seconds_between(start, Clock::now());
  r.flowing_s = seconds_between(start, flowing);
  r.term_mib = bytes / 1048576.0;
  for (std::size_t i = 0; i < files.jobs.size(); ++i) {
    auto [rc, s] = transfers[i].get();
    bool same = rc == 0 && copy_matches(files.jobs[i]);
    if (!same) {
      r.ok = false;
      std::printf("  OpenSSH: FAIL: %s (sftp status %d)\n", files.jobs[i].id.c_str(), rc);
    }
    r.transfers.push_back({files.jobs[i].id, same ? s : -1});
  }
  sampler.stop();
  cpu.stop(r);
  r.load_end = load_average();
  write_all(echo_proc->in, "\n\x04");  // cat ends at the end of the line, and the session with it
  return r;
}

// --- the report ------------------------------------------------------------------------------

struct Stats {
  double median = 0, p95 = 0, max = 0;
  std::size_t n = 0;
};
Stats stats(const std::vector<Echo>& v, double from_s, double to_s) {
  std::vector<double> ms;
  for (auto& e : v)
    if (e.at_s >= from_s && e.at_s <= to_s) ms.push_back(e.ms);
  std::sort(ms.begin(), ms.end());
  Stats s;
  s.n = ms.size();
  if (ms.empty()) return s;
  s.median = ms[ms.size() / 2];
  s.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  s.max = ms.back();
  return s;
}

void print_run(const Result& r) {
  Stats all = stats(r.echoes, 0, 1e9);
  Stats flowing = stats(r.echoes, r.flowing_s, r.streams_end_s);
  std::printf("  %-7s terminals %d of 20 whole and in order, %.1f MiB, every stream flowing after %.2f s, last ended "
              "after %.1f s; transfers",
              r.who.c_str(), r.terms_ok, r.term_mib, r.flowing_s, r.streams_end_s);
  for (auto& [id, s] : r.transfers) {
    if (s < 0) std::printf(" %s FAIL", id.c_str());
    else std::printf(" %s %.1f s", id.c_str(), s);
  }
  std::printf("\n          echo, whole run:        median %6.2f ms, p95 %7.2f ms, max %8.2f ms (%zu keys)\n", all.median,
              all.p95, all.max, all.n);
  std::printf("          echo, every stream flowing: median %6.2f ms, p95 %7.2f ms, max %8.2f ms (%zu keys)\n",
              flowing.median, flowing.p95, flowing.max, flowing.n);
  int shown = 0;
  for (auto& e : r.echoes)
    if (e.ms >= 20.0 && shown++ < 12) std::printf("            an echo of %.1f ms, %.2f s into the run\n", e.ms, e.at_s);
  std::printf("          CPU time: the machine %.1f s, this process %.1f s; load average %s at the start, %s at the end\n",
              r.machine_cpu_s, r.own_cpu_s, r.load_start.c_str(), r.load_end.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 256;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  ::signal(SIGPIPE, SIG_IGN);
  try {
    lab::DeviceLab lab;
    lab.set_password_changed(true);  // the second device gives a shell too
    fs::path dir = fs::temp_directory_path() / ("quorvel-load-" + std::to_string(::getpid()));
    fs::create_directories(dir / "config");
    LoadHost host;
    std::string address = "http://127.0.0.1:" + std::to_string(lab.portal_port());
    std::ofstream(dir / "config" / "portal.txt") << address;
    host.set_config_dir(dir / "config");
    auto tokens = lab::http(static_cast<unsigned short>(lab.portal_port()), "POST", "/_test/tokens").json();
    host.keychain().set(auth::kKeychainService, address, tokens["refresh_token"]);
    Runtime rt{0};
    App app{rt};

    // sshd serves at most 10 sessions on one connection: each device is reached through two
    // leases (two connections), 5 terminals and one transfer on each, the idle terminal on a
    // fifth.
    const std::vector<std::string> leases = {"mac", "pwchange", "mac-2", "pwchange-2"};
    for (const auto& [lease, device] : std::vector<std::pair<std::string, std::string>>{
             {"mac-2", "mac"}, {"pwchange-2", "pwchange"}, {"echo", "mac"}})
      lab::http(static_cast<unsigned short>(lab.portal_port()), "POST", "/_lab/lease",
                nlohmann::json{{"id", lease}, {"device", device}});

    // The files: uploads from here, downloads from each device's folder (both devices are this
    // machine's user, so their folders are ours). Uploads through the first connection of each
    // device, downloads through the second.
    Files files;
    fs::create_directories(dir / "local");
    fs::create_directories(dir / "remote");
    for (unsigned i = 0; i < 4; ++i) {
      const std::string& d = leases[i];
      fs::create_directories(dir / ("landed-" + d));
      fs::create_directories(dir / "remote" / ("in-" + d));
      fs::path up = dir / "local" / ("up-" + d + ".bin");
      fs::path down = dir / "remote" / ("down-" + d + ".bin");
      make_random_file(i < 2 ? up : down, mib << 20, 10 + i);
      if (i < 2)
        files.jobs.push_back({"up-" + d, i, "upload", up, dir / "remote" / ("in-" + d),
                              dir / "remote" / ("in-" + d) / up.filename()});
      else
        files.jobs.push_back(
            {"down-" + d, i, "download", down, dir / ("landed-" + d), dir / ("landed-" + d) / down.filename()});
    }
    std::string expected = "BEGIN\r\n";
    for (long n = 1; n <= lines; ++n) expected += std::to_string(n) + "\r\n";
    const std::string expected_sha = sha256(expected);

    std::printf("load: 20 terminals x %ld lines (%.1f MiB each), 4 transfers x %zu MiB on 2 devices, "
                "%d round(s) of ours/OpenSSH/OpenSSH/ours; load average %s\n",
                lines, expected.size() / 1048576.0, mib, rounds, load_average().c_str());
    std::fflush(stdout);

    Ours ours{app, host, leases, "echo"};
    OpenSsh ssh(lab, dir);
    std::vector<Result> results;
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
      for (int leg = 0; leg < 4; ++leg) {
        bool mine = leg == 0 || leg == 3;
        Result r = mine ? ours.run(lines, files, expected_sha, mib) : run_openssh(ssh, lines, files, expected_sha);
        if (!mine) ssh.stop_masters();
        print_run(r);
        if (mine && !r.ok) ok = false;
        results.push_back(std::move(r));
      }
    }

    // Side by side: the medians over the runs of each.
    auto med = [](std::vector<double> v) { return bench::median(std::move(v)); };
    std::vector<double> o_max, s_max, o_fmax, s_fmax, o_p95, s_p95, o_med, s_med;
    for (auto& r : results) {
      Stats a = stats(r.echoes, 0, 1e9), f = stats(r.echoes, r.flowing_s, r.streams_end_s);
      bool mine = r.who == "ours";
      (mine ? o_max : s_max).push_back(a.max);
      (mine ? o_fmax : s_fmax).push_back(f.max);
      (mine ? o_p95 : s_p95).push_back(a.p95);
      (mine ? o_med : s_med).push_back(a.median);
    }
    std::printf("idle terminal echo under load, ours / OpenSSH (time, lower is better), medians over the runs:\n");
    std::printf("  median %.2f / %.2f ms = %.2f; p95 %.2f / %.2f ms = %.2f; max %.1f / %.1f ms = %.2f; "
                "max once every stream flows %.1f / %.1f ms = %.2f\n",
                med(o_med), med(s_med), med(o_med) / med(s_med), med(o_p95), med(s_p95), med(o_p95) / med(s_p95),
                med(o_max), med(s_max), med(o_max) / med(s_max), med(o_fmax), med(s_fmax),
                med(o_fmax) / med(s_fmax));
    bool echo_ok = !o_max.empty() && *std::max_element(o_max.begin(), o_max.end()) < 20.0;
    if (!echo_ok) ok = false;
    std::printf("ours: echo %s; load average at the end %s; %s\n", echo_ok ? "under 20 ms in every run" : "FAIL (20 ms or more)",
                load_average().c_str(), ok ? "all checks hold" : "CHECKS FAILED");
    testing::run_sync(rt, app.disconnect_all());
    fs::remove_all(dir);
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load failed: %s\n", e.what());
    return 1;
  }
}
