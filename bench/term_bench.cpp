// Terminal figures, ours beside OpenSSH's, against the same sshd of the device lab:
//
//   1. throughput: `head -c 64 MiB /dev/zero` in a terminal, until every byte has reached the
//      event sink ("term-data"), against `ssh -tt` reading the same output;
//   2. keystroke echo: one byte typed into `cat` in a terminal until its echo arrives (OpenSSH
//      straight to sshd, and through the same gateway as ours with the lab's ProxyCommand);
//   3. the same echo while a second terminal of the same connection streams output as fast as
//      it can (OpenSSH: a second session on the same master connection).
//
// Run: build-*/bench/bench_term_bench [MiB] [samples]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/dispatch.hpp"
#include "app/host.hpp"
#include "conn/grant.hpp"
#include "conn/session.hpp"
#include "lab/device_lab.hpp"
#include "term/commands.hpp"
#include "platform/keychain.hpp"
#include "util/base64.hpp"

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stats {
  double median, p95, max;
};
// Works on a sorted copy. For 200 samples the median is index 100 and p95 is index 190. An empty
// input returns zeros before anything is indexed.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0, 0};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back()};
}

// ---------------------------------------------------------------------------------------------
// The core side: an event sink that counts output bytes and watches for echoes.

class SinkHost final : public Host {
 public:
  SinkHost(std::filesystem::path dir) : dir_(std::move(dir)), keychain_(platform::memory_keychain()) {}

  // Everything the core reports lands here, and the waiting benchmark thread sees it through
  // wait() and with(). The entry is created on first use, so output that arrives before the
  // benchmark first asks about a terminal still counts.
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    std::uint32_t id = payload["id"].get<std::uint32_t>();
    std::lock_guard lk(m_);
    Term& t = terms_[id];
    if (event == "term-data") {
      const std::string& text = payload["data"].get_ref<const std::string&>();
      // Decoding is skipped for the bulk terminals, which only need the byte count; their text
      // would otherwise grow with the whole stream.
      if (t.keep_text) {
        t.text += *base64::decode(text);
      }
      // Works out the decoded length from the base64 text alone, three bytes per four characters
      // less the padding: "eA==" has 4 characters and 2 pads, so 4 / 4 * 3 - 2 = 1 byte.
      std::size_t pad = text.size() >= 2 ? (text[text.size() - 1] == '=') + (text[text.size() - 2] == '=') : 0;
      t.bytes += text.size() / 4 * 3 - pad;
      ++t.events;
    } else if (event == "term-exit") {
      t.exited = true;
    }
    // One condition variable serves all terminals, so every waiter is woken and checks its own
    // predicate again.
    cv_.notify_all();
  }
  // The sink is done with the output as soon as it is counted, so `taken` is called straight away,
  // after emit() has released the lock.
  void emit_output(std::string_view event, nlohmann::ordered_json payload,
                   std::function<void()> taken) override {
    emit(event, std::move(payload));
    taken();
  }
  void open_url(const std::string&) override {}
  void focus_main_window() override {}
  std::optional<std::filesystem::path> config_dir() override { return dir_; }
  platform::Keychain& keychain() override { return *keychain_; }

  // What the sink knows of one terminal, guarded by m_. `bytes` and `events` count whether or not
  // the text is kept.
  struct Term {
    std::uint64_t bytes = 0;
    std::uint64_t events = 0;
    bool keep_text = true;
    std::string text;
    bool exited = false;
  };
  // Waits until `pred(term)` holds or the time is up; false then.
  bool wait(std::uint32_t id, const std::function<bool(Term&)>& pred, Clock::duration limit) {
    // The predicate runs with m_ held, so it must not call back into emit(), wait() or with(). It
    // is tested before the first sleep, so a condition that already holds returns at once.
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return pred(terms_[id]); });
  }
  template <class F>
  auto with(std::uint32_t id, F f) {
    // Runs `f` under the lock and hands its result out by value, so no reference to a Term leaves
    // the locked region.
    std::lock_guard lk(m_);
    return f(terms_[id]);
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<platform::Keychain> keychain_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint32_t, Term> terms_;
};

// Turns the callback-style dispatch into a blocking call. An unknown command, 60 seconds without
// an answer and an answer that isn't ok all throw, so callers can ignore the result when they only
// need success.
Outcome call(App& app, Host& host, const std::string& cmd, json args) {
  std::promise<Outcome> p;
  auto f = p.get_future();
  if (!dispatch(app, host, cmd, std::move(args), [&p](Outcome o) { p.set_value(std::move(o)); }))
    throw std::runtime_error("no command " + cmd);
  if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error(cmd + ": no answer");
  Outcome o = f.get();
  if (!o.ok) throw std::runtime_error(cmd + ": " + o.value.dump());
  return o;
}

// Types `text` and waits until the terminal has been quiet for a moment.
void settle(App& app, SinkHost& host, std::uint32_t id, const std::string& text) {
  call(app, host, "term_write", {{"id", id}, {"data", text}});
  // Quiet means that the byte count stood still for 300 ms. A terminal that streams without end
  // would keep this loop going, so the streaming commands are sent with call() instead.
  for (;;) {
    std::uint64_t before = host.with(id, [](SinkHost::Term& t) { return t.bytes; });
    std::this_thread::sleep_for(300ms);
    if (host.with(id, [](SinkHost::Term& t) { return t.bytes; }) == before) return;
  }
}

// Terminals open straight on a lab connection: the portal plays no part in these figures.
std::uint32_t open_term(App& app, SinkHost& host, conn::Conn& c) {
  return asio::co_spawn(app.rt.executor(), term::start(app, host, "bench", c, 120, 40), asio::use_future).get();
}

double ours_throughput(App& app, SinkHost& host, conn::Conn& c, std::uint64_t bytes, std::uint64_t& events) {
  std::uint32_t id = open_term(app, host, c);
  // Echo is turned off so that the command typed next doesn't add to the count. Waiting for quiet
  // lets the prompt and this line arrive before the counters are reset.
  settle(app, host, id, "stty -echo\n");
  host.with(id, [](SinkHost::Term& t) {
    t.keep_text = false;
    t.bytes = 0;
    t.events = 0;
    return 0;
  });
  auto t0 = Clock::now();
  // The `exit` ends the shell after the last byte, and the resulting term-exit event is what stops
  // the clock.
  call(app, host, "term_write", {{"id", id}, {"data", "head -c " + std::to_string(bytes) + " /dev/zero; exit\n"}});
  if (!host.wait(id, [&](SinkHost::Term& t) { return t.exited; }, 600s)) throw std::runtime_error("no exit");
  double ms = ms_since(t0);
  std::uint64_t got = host.with(id, [](SinkHost::Term& t) { return t.bytes; });
  // Only a shortfall is an error, since the shell may print a little of its own around the zeros.
  if (got < bytes) throw std::runtime_error("only " + std::to_string(got) + " bytes arrived");
  events = host.with(id, [](SinkHost::Term& t) { return t.events; });
  call(app, host, "term_close", {{"id", id}});
  return ms;
}

// Echo round trips of single bytes typed into `cat`.
std::vector<double> ours_echo(App& app, SinkHost& host, std::uint32_t id, int samples) {
  // When the terminal already runs cat, as in the loaded measurement, this is just a line that cat
  // repeats. The x in `exec` can't pass for an echo, because the text is cleared after the
  // terminal has settled.
  settle(app, host, id, "exec cat\n");
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    host.with(id, [](SinkHost::Term& t) {
      t.text.clear();
      return 0;
    });
    auto t0 = Clock::now();
    call(app, host, "term_write", {{"id", id}, {"data", "x"}});
    if (!host.wait(id, [](SinkHost::Term& t) { return t.text.find('x') != std::string::npos; }, 10s))
      throw std::runtime_error("no echo");
    out.push_back(ms_since(t0));
    // After samples 64, 128 and so on the newline makes cat print the whole line of x's back.
    // Settling waits for that output, so the next sample doesn't take an old x for its echo.
    if (i % 64 == 63) settle(app, host, id, "\n");  // keep the line short
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The OpenSSH side: one master connection, sessions through it.

struct Proc {
  // Owns the child and the parent's ends of its two pipes; -1 means not held. Destruction closes
  // the pipes, ends the child with SIGTERM and reaps it.
  pid_t pid = -1;
  int in = -1, out = -1;
  ~Proc() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  int wait() {
    int st = 0;
    // Giving up the pid first keeps the destructor from signalling or reaping the process a second
    // time. The result is the raw wait status, which is 0 only for a normal exit with code 0.
    waitpid(std::exchange(pid, -1), &st, 0);
    return st;
  }
};

std::unique_ptr<Proc> spawn(const std::vector<std::string>& argv) {
  int inp[2], outp[2];
  if (pipe(inp) != 0 || pipe(outp) != 0) throw std::runtime_error("pipe");
  auto p = std::make_unique<Proc>();
  p->pid = fork();
  if (p->pid == 0) {
    dup2(inp[0], 0);
    dup2(outp[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    // The child drops the original descriptors once they are duplicated. If it kept the write end
    // of its own input, it would never see end of file there.
    close(inp[0]), close(inp[1]), close(outp[0]), close(outp[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails. _exit skips the parent's exit handlers and buffered output,
    // which the forked copy would otherwise run and write again.
    _exit(127);
  }
  // The parent must close the child's ends too: with outp[1] still open here, reads from the
  // output would never report its end.
  close(inp[0]);
  close(outp[1]);
  p->in = inp[1];
  p->out = outp[0];
  return p;
}

int run(const std::vector<std::string>& argv) {
  auto p = spawn(argv);
  // Closing the input means a command that asks a question gets end of file instead of hanging.
  // The output is then read to its end, so a full pipe can't stall the child before wait().
  close(std::exchange(p->in, -1));
  char buf[4096];
  while (read(p->out, buf, sizeof buf) > 0) {
  }
  return p->wait();
}

class OpenSsh {
 public:
  // With `proxy`, through the gateway (the lab's ProxyCommand helper), as our client goes.
  OpenSsh(const std::filesystem::path& dir, const std::string& user_ca, const std::string& user, int port,
          std::string proxy = {})
      : dir_(dir), user_(user), port_(port), proxy_(std::move(proxy)), name_(proxy_.empty() ? "bench" : "bench_gw") {
    // The name differs with and without a proxy, so two instances in the same folder keep separate
    // keys and control sockets.
    std::string key = (dir_ / (name_ + "_key")).string();
    // ssh-keygen asks before it overwrites a key, and run() gives it no input to answer with, so
    // leftovers go first.
    std::filesystem::remove(key);
    std::filesystem::remove(key + ".pub");
    // Makes a key and has the user CA sign it for one hour with `user` as the principal. The
    // certificate lands beside the key as "-cert.pub", the name base() passes to ssh.
    if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}) != 0 ||
        run({"ssh-keygen", "-q", "-s", user_ca, "-I", "bench", "-n", user, "-V", "+1h", key + ".pub"}) != 0)
      throw std::runtime_error("ssh-keygen failed");
    // Must be set before the master starts, because base() puts it into the command line.
    control_ = (dir_ / (name_ + "_ctl")).string();
    // -f: goes to the background once logged in; the master serves the sessions below.
    if (run(base({"-M", "-f", "-N", "-o", "ControlPersist=no"})) != 0) throw std::runtime_error("ssh master failed");
  }
  // The master runs in the background and is no child held by a Proc, so it is told to exit over
  // its control socket.
  ~OpenSsh() { run(base({"-O", "exit"})); }

  std::vector<std::string> session(const std::string& command) const {
    // A single -t isn't enough here: standard input is a pipe, and the doubled option asks for a
    // terminal regardless.
    auto a = base({"-tt"});
    a.push_back(command);
    return a;
  }

 private:
  std::vector<std::string> base(std::vector<std::string> extra) const {
    std::string key = (dir_ / (name_ + "_key")).string();
    std::vector<std::string> a = {"ssh", "-S", control_, "-i", key, "-o", "CertificateFile=" + key + "-cert.pub",
                                  "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no",
                                  "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                                  "-p", std::to_string(port_)};
    if (!proxy_.empty()) {
      a.push_back("-o");
      a.push_back("ProxyCommand=" + proxy_);
    }
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(user_ + "@127.0.0.1");
    return a;
  }
  std::filesystem::path dir_;
  std::string user_;
  int port_;
  // The declaration order matters: name_ is initialised from proxy_, so proxy_ has to come first.
  std::string proxy_, name_;
  std::string control_;
};

double ssh_throughput(const OpenSsh& ssh, std::uint64_t bytes) {
  // The clock starts before the ssh client is spawned and stops when its output ends, so opening
  // the session through the master is part of the time.
  auto t0 = Clock::now();
  auto p = ssh.session("head -c " + std::to_string(bytes) + " /dev/zero");
  auto proc = spawn(p);
  std::vector<char> buf(1 << 16);
  std::uint64_t got = 0;
  for (ssize_t n; (n = read(proc->out, buf.data(), buf.size())) > 0;) got += n;
  double ms = ms_since(t0);
  proc->wait();
  if (got < bytes) throw std::runtime_error("ssh: only " + std::to_string(got) + " bytes");
  return ms;
}

// Waits for `c` on the process's output; false after `limit`.
bool await_char(Proc& p, char c, Clock::duration limit) {
  auto end = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < end) {
    pollfd pfd{p.out, POLLIN, 0};
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    // At least 1 ms is passed, since a negative timeout would make poll wait without limit. A
    // timeout or an interrupted poll goes back to the deadline check.
    if (poll(&pfd, 1, std::max(left, 1)) <= 0) continue;
    ssize_t n = read(p.out, buf, sizeof buf);
    if (n <= 0) return false;
    if (std::find(buf, buf + n, c) != buf + n) return true;
  }
  return false;
}

void drain_quiet(Proc& p) {
  char buf[4096];
  for (;;) {
    pollfd pfd{p.out, POLLIN, 0};
    // The same 300 ms of silence that settle() uses, here measured on the pipe.
    if (poll(&pfd, 1, 300) <= 0) return;
    if (read(p.out, buf, sizeof buf) <= 0) return;
  }
}

std::vector<double> ssh_echo(Proc& p, int samples) {
  // Clears earlier output, such as the probe character main types, before the first sample.
  drain_quiet(p);
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    if (write(p.in, "x", 1) != 1) throw std::runtime_error("ssh: write");
    if (!await_char(p, 'x', 10s)) throw std::runtime_error("ssh: no echo");
    out.push_back(ms_since(t0));
    // Same line break as in ours_echo: the repeated x's have to be drained before the next sample
    // is timed.
    if (i % 64 == 63) {
      if (write(p.in, "\n", 1) != 1) throw std::runtime_error("ssh: write");
      drain_quiet(p);
    }
  }
  return out;
}

// Reads and drops the process's output until told to stop; counts the bytes.
struct Drain {
  explicit Drain(Proc& p) : t([this, &p] {
    std::vector<char> buf(1 << 16);
    while (!stop) {
      pollfd pfd{p.out, POLLIN, 0};
      // The 50 ms limit is how long a request to stop can go unnoticed while the process is
      // silent.
      if (poll(&pfd, 1, 50) <= 0) continue;
      ssize_t n = read(p.out, buf.data(), buf.size());
      if (n <= 0) return;
      bytes += n;
    }
  }) {}
  ~Drain() {
    // The flag has to be set before the join, or the loop could run on. The Proc must still be
    // alive at this point, because the thread reads from it.
    stop = true;
    t.join();
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bytes{0};
  // Declared last on purpose: the thread starts during construction and uses `stop` and `bytes` at
  // once, so both must already exist.
  std::thread t;
};

void print_echo(const char* who, const std::vector<double>& v) {
  Stats s = stats(v);
  std::printf("  %-28s median %7.3f ms   p95 %7.3f ms   max %7.3f ms   (%zu samples)\n", who, s.median, s.p95, s.max,
              v.size());
}

// Echo round trips on terminal `echo` while a terminal on `bulk_conn` prints as fast as it can.
void ours_loaded_echo(App& app, SinkHost& host, std::uint32_t echo, conn::Conn& bulk_conn, int samples,
                      const char* label) {
  std::uint32_t bulk = open_term(app, host, bulk_conn);
  settle(app, host, bulk, "stty -echo\n");
  host.with(bulk, [](SinkHost::Term& t) {
    t.keep_text = false;
    t.bytes = 0;
    return 0;
  });
  call(app, host, "term_write", {{"id", bulk}, {"data", "exec cat /dev/zero\n"}});
  // Sampling starts once more than 1 MiB has come through, so the echoes are measured against a
  // running stream.
  host.wait(bulk, [](SinkHost::Term& t) { return t.bytes > (1u << 20); }, 30s);
  // A baseline, so that the printed rate covers only the sampling period: 200 MiB more after 4 s
  // gives 50.0 MiB/s.
  std::uint64_t b0 = host.with(bulk, [](SinkHost::Term& t) { return t.bytes; });
  auto t0 = Clock::now();
  auto loaded = ours_echo(app, host, echo, samples);
  double secs = ms_since(t0) / 1000;
  std::uint64_t streamed = host.with(bulk, [](SinkHost::Term& t) { return t.bytes; }) - b0;
  call(app, host, "term_close", {{"id", bulk}});
  print_echo(label, loaded);
  std::printf("  %-28s %8.1f MiB/s meanwhile\n", "  its second terminal", streamed / 1048576.0 / secs);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  int samples = argc > 2 ? std::atoi(argv[2]) : 200;
  std::uint64_t bytes = mib << 20;
  // A write to an ssh process that has gone then returns an error, which the callers turn into an
  // exception, instead of killing the benchmark.
  signal(SIGPIPE, SIG_IGN);

  try {
    lab::DeviceLab lab;
    std::filesystem::path dir = lab.info()["dir"].get<std::string>();
    // Locals go in reverse order, so the app is destroyed before the host and runtime it was
    // given, and the lab after all of them.
    Runtime rt;
    SinkHost host(dir / "bench_config");
    App app(rt);
    // The lab's grant is made out for the public half, and the private half moves into the
    // connection.
    auto kp = conn::key_pair_from_seed(conn::random_seed());
    std::shared_ptr<conn::Conn> c = asio::co_spawn(rt.executor(),
                                                   conn::connect_session(lab.grant(kp.public_text), std::move(kp.private_key)),
                                                   asio::use_future).get();
    OpenSsh ssh(dir, lab.info()["user_ca"], lab.user(), lab.sshd_port());

    std::printf("terminal throughput, %llu MiB from head -c through a pty\n", (unsigned long long)mib);
    std::uint64_t events = 0;
    double ours = ours_throughput(app, host, *c, bytes, events);
    double theirs = ssh_throughput(ssh, bytes);
    // `ours` is in milliseconds, hence the factor 1000: 64 MiB in 500 ms prints 128.0 MiB/s.
    std::printf("  %-28s %8.0f ms  %8.1f MiB/s  (%llu term-data events)\n", "ours (tunnel, event sink)", ours,
                mib * 1000.0 / ours, (unsigned long long)events);
    std::printf("  %-28s %8.0f ms  %8.1f MiB/s\n", "OpenSSH ssh -tt (direct)", theirs, mib * 1000.0 / theirs);

    std::printf("keystroke echo round trip\n");
    // This terminal stays open and is used again for both loaded measurements below.
    std::uint32_t echo = open_term(app, host, *c);
    print_echo("ours", ours_echo(app, host, echo, samples));
    auto cat = spawn(ssh.session("cat"));
    // An echoed w proves that the session is up, so its start isn't part of the first sample. It
    // differs from the x that the samples look for.
    if (write(cat->in, "w", 1) != 1 || !await_char(*cat, 'w', 10s)) throw std::runtime_error("ssh: cat did not start");
    print_echo("OpenSSH ssh -tt", ssh_echo(*cat, samples));
    {
      // The block ends the gateway session and then its master before the loaded tests begin.
      OpenSsh via(dir, lab.info()["user_ca"], lab.user(), lab.sshd_port(), lab.proxy_command());
      auto gw_cat = spawn(via.session("cat"));
      if (write(gw_cat->in, "w", 1) != 1 || !await_char(*gw_cat, 'w', 10s))
        throw std::runtime_error("ssh via gateway: cat did not start");
      print_echo("OpenSSH ssh -tt via gateway", ssh_echo(*gw_cat, samples));
    }

    std::printf("keystroke echo while a second terminal streams output\n");
    ours_loaded_echo(app, host, echo, *c, samples, "ours");
    auto stream = spawn(ssh.session("cat /dev/zero"));
    {
      // Lives in an inner block so that its thread is joined before `stream` closes the pipe it
      // reads. Reading without pause also keeps the pipe from filling up and stopping the load.
      Drain drain(*stream);
      std::this_thread::sleep_for(500ms);
      auto s0 = Clock::now();
      // Taken after the half second of start-up, so those bytes stay out of the rate.
      std::uint64_t b0 = drain.bytes;
      auto theirs_loaded = ssh_echo(*cat, samples);
      double s = ms_since(s0) / 1000;
      print_echo("OpenSSH ssh -tt", theirs_loaded);
      std::printf("  %-28s %8.1f MiB/s meanwhile\n", "OpenSSH, second session", (drain.bytes - b0) / 1048576.0 / s);
      // Ends the load while it is still being drained; the Proc's destructor reaps the process
      // later.
      kill(stream->pid, SIGTERM);
    }
    // For comparison: the streaming terminal on a second connection of its own, so that only
    // the process is shared, not the SSH stream.
    {
      auto kp2 = conn::key_pair_from_seed(conn::random_seed());
      std::shared_ptr<conn::Conn> c2 =
          asio::co_spawn(rt.executor(), conn::connect_session(lab.grant(kp2.public_text), std::move(kp2.private_key)),
                         asio::use_future)
              .get();
      // The echo terminal is still the one on the first connection; only the bulk terminal is
      // opened on `c2`.
      ours_loaded_echo(app, host, echo, *c2, samples, "ours, stream on own conn");
    }
    call(app, host, "term_close", {{"id", echo}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
