// A headless front end for development and tests: JSON lines in, JSON lines out, through the
// same command table as the desktop window.
//
//   in:  {"cmd": NAME, "args": {...}}   or   {"wait": MS}
//   out: {"line": N, "ok": RESULT} | {"line": N, "err": TEXT} | {"event": NAME, "payload": V}
//        | {"open": URL} (with --print-url)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/dispatch.hpp"
#include "error/app_error.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "driver/out.hpp"

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace quorvel;

namespace {

using driver::Out;

std::string dump(const ojson& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

class DriverHost final : public Host {
 public:
  DriverHost(Out& out, bool print_url, std::unique_ptr<platform::Keychain> keychain)
      : out_(out), print_url_(print_url), keychain_(std::move(keychain)) {}
  void emit(std::string_view event, nlohmann::ordered_json payload) override { emit_output(event, std::move(payload), {}); }
  // Output is taken once its line is written: a reader that does not keep up with standard
  // output slows that terminal down, and nothing else.
  void emit_output(std::string_view event, nlohmann::ordered_json payload,
                   std::function<void()> taken) override {
    const std::int64_t source = event_source(event, payload);
    const std::size_t bytes = event_bytes(payload);
    out_.line(dump(ojson{{"event", event}, {"payload", std::move(payload)}}), std::move(taken), source, bytes);
  }
  void open_url(const std::string& url) override {
    if (print_url_) {
      out_.line(dump(ojson{{"open", url}}));
      return;
    }
    try {
      platform::open_url(url);
    } catch (const std::exception& e) {
      throw AppError::msg(e.what());
    }
  }
  void focus_main_window() override {}
  std::optional<std::filesystem::path> config_dir() override {
    return platform::config_dir(config::kIdentifier);
  }
  platform::Keychain& keychain() override { return *keychain_; }

 private:
  Out& out_;
  bool print_url_;
  std::unique_ptr<platform::Keychain> keychain_;
};

int usage() {
  std::fprintf(stderr, "usage: quorvel-driver [--keychain memory|system] [--print-url]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool print_url = false;
  std::string keychain = "system";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--print-url") {
      print_url = true;
    } else if (a == "--keychain" && i + 1 < argc) {
      keychain = argv[++i];
    } else if (a.rfind("--keychain=", 0) == 0) {
      keychain = a.substr(11);
    } else {
      return usage();
    }
  }
  if (keychain != "memory" && keychain != "system") return usage();

  Out out;
  Runtime rt;
  DriverHost host(out, print_url,
                  keychain == "memory" ? platform::memory_keychain() : platform::system_keychain());
  App app(rt);

  std::mutex m;
  std::condition_variable cv;
  std::size_t outstanding = 0;

  std::string input;
  for (std::size_t n = 1; std::getline(std::cin, input); ++n) {
    if (input.find_first_not_of(" \t\r") == std::string::npos) continue;
    json request = json::parse(input, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      out.line(dump(ojson{{"line", n}, {"err", "not a JSON object"}}));
      continue;
    }
    if (auto w = request.find("wait"); w != request.end() && w->is_number()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(w->get<long long>()));
      continue;
    }
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) {
      out.line(dump(ojson{{"line", n}, {"err", "expected \"cmd\" or \"wait\""}}));
      continue;
    }
    std::string name = cmd->get<std::string>();
    json args = request.value("args", json::object());
    {
      std::lock_guard lk(m);
      ++outstanding;
    }
    auto reply = [&, n](Outcome o) {
      if (o.ok)
        out.line(dump(ojson{{"line", n}, {"ok", std::move(o.value)}}));
      else
        out.line(dump(ojson{{"line", n}, {"err", std::move(o.value)}}));
      std::lock_guard lk(m);
      --outstanding;
      cv.notify_all();
    };
    if (!dispatch(app, host, name, std::move(args), reply)) reply({false, command_not_found(name)});
  }

  std::unique_lock lk(m);
  cv.wait(lk, [&] { return outstanding == 0; });
  lk.unlock();
  out.drain();
  // Connections, terminals and transfers end with the process, as in the desktop app.
  _exit(0);
}
