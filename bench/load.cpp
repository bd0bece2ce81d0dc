// The core under load against the device lab, through the dispatcher as the window drives it:
// 20 terminals (10 on each of the lab's two devices) printing as fast as they can while 4
// transfers of 256 MiB run (an upload and a download on each device), and an idle terminal
// whose keystroke echo is timed all along.
//
//   bench_load [terminal lines, default 1000000] [MiB per transfer, default 256]
//
// Checked: every terminal's output arrives whole and in order (SHA-256 of what arrived between
// its markers against the expected text), every transfer ends without an error and its copy has
// the source's SHA-256, and the idle terminal's echo round trip (median, 95th percentile and
// largest, which must stay under 20 ms). Exit status 1 when a check fails.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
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

// Terminal output kept whole, transfer ends, and a watch for the echo terminal.
class LoadHost : public testing::RecordingHost {
 public:
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    std::lock_guard lk(m_);
    if (event == "term-data") {
      auto& t = terms_[payload["id"].get<std::uint32_t>()];
      t.text += *base64::decode(payload["data"].get_ref<const std::string&>());
    } else if (event == "term-exit") {
      terms_[payload["id"].get<std::uint32_t>()].exited = true;
    } else if (event == "transfer-done") {
      done_[payload["id"].get<std::string>()] = payload;
    }
    cv_.notify_all();
  }
  void emit_output(std::string_view event, nlohmann::ordered_json payload, std::function<void()> taken) override {
    emit(event, std::move(payload));
    taken();
  }
  struct Term {
    std::string text;
    bool exited = false;
  };
  template <class P>
  bool wait(P pred, Clock::duration limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return pred(); });
  }
  // Under the host's lock.
  Term& term(std::uint32_t id) { return terms_[id]; }
  std::map<std::string, nlohmann::ordered_json>& done() { return done_; }
  std::mutex& mutex() { return m_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint32_t, Term> terms_;
  std::map<std::string, nlohmann::ordered_json> done_;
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

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 256;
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
    const std::vector<std::string> devices = {"mac", "pwchange", "mac-2", "pwchange-2"};
    for (const auto& [lease, device] : std::vector<std::pair<std::string, std::string>>{
             {"mac-2", "mac"}, {"pwchange-2", "pwchange"}, {"echo", "mac"}})
      lab::http(static_cast<unsigned short>(lab.portal_port()), "POST", "/_lab/lease",
                nlohmann::json{{"id", lease}, {"device", device}});
    auto open = [&](const std::string& lease) {
      return call(app, host, "term_open", {{"lease", lease}, {"cols", 200}, {"rows", 50}}).get<std::uint32_t>();
    };
    auto quiet = [&](std::uint32_t id) {  // until its output has stopped for a moment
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
    };

    // The idle terminal: single keys into `cat`, each until its echo comes back.
    std::uint32_t echo = open("echo");
    quiet(echo);
    call(app, host, "term_write", {{"id", echo}, {"data", "exec cat\n"}});
    quiet(echo);

    std::vector<std::uint32_t> streams;
    for (int i = 0; i < 20; ++i) streams.push_back(open(devices[i % 4]));
    for (auto id : streams) quiet(id);

    // The files: uploads from here, downloads from each device's folder (both devices are this
    // machine's user, so their folders are ours).
    fs::create_directories(dir / "local");
    fs::create_directories(dir / "remote");
    struct Job {
      std::string id, lease, direction;
      fs::path source, target, copy;
    };
    std::vector<Job> jobs;
    for (unsigned i = 0; i < 4; ++i) {
      const std::string& d = devices[i];
      fs::create_directories(dir / ("landed-" + d));
      fs::create_directories(dir / "remote" / ("in-" + d));
      fs::path up = dir / "local" / ("up-" + d + ".bin");
      fs::path down = dir / "remote" / ("down-" + d + ".bin");
      make_random_file(i < 2 ? up : down, mib << 20, 10 + i);
      // Uploads through the first lease of each device, downloads through the second.
      if (i < 2)
        jobs.push_back({"up-" + d, d, "upload", up, dir / "remote" / ("in-" + d),
                        dir / "remote" / ("in-" + d) / up.filename()});
      else
        jobs.push_back({"down-" + d, d, "download", down, dir / ("landed-" + d), dir / ("landed-" + d) / down.filename()});
    }
    std::string expected = "BEGIN\r\n";
    for (long n = 1; n <= lines; ++n) expected += std::to_string(n) + "\r\n";
    const std::string expected_sha = sha256(expected);

    std::printf("load: 20 terminals x %ld lines (%.1f MiB each), 4 transfers x %zu MiB on 2 devices; load average %s\n",
                lines, expected.size() / 1048576.0, mib, load_average().c_str());
    std::fflush(stdout);

    std::atomic<bool> running{true};
    std::vector<double> echoes;
    std::vector<std::pair<double, double>> slow;  // (seconds into the run, ms) of slow echoes
    const auto start = Clock::now();
    std::thread sampler([&] {
      while (running) {
        {
          std::lock_guard lk(host.mutex());
          host.term(echo).text.clear();
        }
        auto t0 = Clock::now();
        call(app, host, "term_write", {{"id", echo}, {"data", "x"}});
        bool got = host.wait([&] { return host.term(echo).text.find('x') != std::string::npos; }, 10s);
        double ms = got ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : 10000.0;
        echoes.push_back(ms);
        if (ms >= 20.0)
          slow.push_back({std::chrono::duration<double>(t0 - start).count(), ms});
        if (echoes.size() % 64 == 0) call(app, host, "term_write", {{"id", echo}, {"data", "\n"}});
        std::this_thread::sleep_for(50ms);
      }
    });

    auto t0 = Clock::now();
    // The markers are split in the command line, so that its echo never contains them.
    const std::string command = "printf '%s%s\\n' BE GIN; seq 1 " + std::to_string(lines) +
                                "; printf '%s%s\\n' EN D; exit\n";
    for (auto id : streams) call(app, host, "term_write", {{"id", id}, {"data", command}});
    for (auto& j : jobs)
      call(app, host, "transfer_start",
           {{"id", j.id}, {"lease", j.lease}, {"direction", j.direction}, {"sources", {j.source.string()}},
            {"target", j.target.string()}});

    std::map<std::string, double> transfer_s;
    std::vector<double> term_s(streams.size(), 0);
    bool ended = host.wait(
        [&] {
          double now = std::chrono::duration<double>(Clock::now() - t0).count();
          bool all = true;
          for (std::size_t i = 0; i < streams.size(); ++i) {
            if (host.term(streams[i]).exited) {
              if (term_s[i] == 0) term_s[i] = now;
            } else {
              all = false;
            }
          }
          for (auto& j : jobs) {
            if (host.done().count(j.id)) {
              if (!transfer_s.count(j.id)) transfer_s[j.id] = now;
            } else {
              all = false;
            }
          }
          return all;
        },
        900s);
    double total_s = std::chrono::duration<double>(Clock::now() - t0).count();
    running = false;
    sampler.join();
    std::string end_load = load_average();

    bool ok = ended;
    if (!ended) std::printf("  FAIL: not everything ended within 900 s\n");
    std::size_t term_bytes = 0;
    int terms_ok = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      std::lock_guard lk(host.mutex());
      const std::string& text = host.term(streams[i]).text;
      auto b = text.find("BEGIN\r\n");
      auto e = b == std::string::npos ? std::string::npos : text.find("END\r\n", b);
      std::string got = e == std::string::npos ? std::string() : text.substr(b, e - b);
      term_bytes += text.size();
      if (sha256(got) == expected_sha) {
        ++terms_ok;
      } else {
        ok = false;
        std::printf("  FAIL: terminal %u (%s): %zu of %zu bytes between the markers, SHA-256 differs\n", streams[i],
                    devices[i % 2].c_str(), got.size(), expected.size());
      }
    }
    std::printf("  terminals: %d of 20 whole and in order (SHA-256), %.1f MiB in %.1f s (%.1f MiB/s together); "
                "slowest %.1f s\n",
                terms_ok, term_bytes / 1048576.0, total_s, term_bytes / 1048576.0 / *std::max_element(term_s.begin(), term_s.end()),
                *std::max_element(term_s.begin(), term_s.end()));
    for (auto& j : jobs) {
      nlohmann::ordered_json d;
      {
        std::lock_guard lk(host.mutex());
        d = host.done()[j.id];
      }
      bool same = d["error"].is_null() && fs::exists(j.copy) && sha256_file(j.copy) == sha256_file(j.source);
      if (!same) ok = false;
      std::printf("  %-13s %s in %6.1f s (%.1f MiB/s)%s\n", j.id.c_str(), same ? "SHA-256 equal" : "FAIL",
                  transfer_s[j.id], mib / transfer_s[j.id], same ? "" : (" " + d.dump()).c_str());
    }
    std::sort(echoes.begin(), echoes.end());
    double med = echoes.empty() ? 0 : echoes[echoes.size() / 2];
    double p95 = echoes.empty() ? 0 : echoes[std::min(echoes.size() - 1, echoes.size() * 95 / 100)];
    double mx = echoes.empty() ? 0 : echoes.back();
    bool echo_ok = !echoes.empty() && mx < 20.0;
    if (!echo_ok) ok = false;
    std::printf("  idle terminal echo: median %.2f ms, p95 %.2f ms, max %.2f ms over %zu keys: %s\n", med, p95, mx,
                echoes.size(), echo_ok ? "under 20 ms" : "FAIL (20 ms or more)");
    for (auto [at, ms] : slow) std::printf("    an echo of %.1f ms, %.1f s into the run\n", ms, at);
    std::printf("  load average at the end %s; %s\n", end_load.c_str(), ok ? "all checks hold" : "CHECKS FAILED");
    call(app, host, "term_close", {{"id", echo}});
    testing::run_sync(rt, app.disconnect_all());
    fs::remove_all(dir);
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load failed: %s\n", e.what());
    return 1;
  }
}
