// Browser sign-in end to end: the headless driver (--print-url) runs sign_in against the test
// portal, and the test plays the browser: it follows the portal's redirect to the loopback
// listener with a plain HTTP client.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/sign_in.hpp"
#include "lab/portal.hpp"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The driver as a child process speaking JSON lines.
class Driver {
 public:
  Driver(const std::filesystem::path& config_home, const std::string& keychain) {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the driver, while the copies dup2 makes on
    // 0 and 1 stay open. If the driver inherited the write end of its own input, closing in_ would
    // not give it end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    // The inherited entry is left out, since with two entries of one name a lookup could find the
    // wrong one.
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env.emplace_back(*e);
    env.push_back("XDG_CONFIG_HOME=" + config_home.string());
    std::vector<char*> envp;
    // The pointers refer into env, which must not change from here on. The strings and arrays are
    // built before fork, because a child forked from a process with several threads may call only
    // async-signal-safe functions until it execs.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string kc = "--keychain=" + keychain;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      char* argv[] = {const_cast<char*>(QUORVEL_DRIVER), const_cast<char*>("--print-url"), kc.data(), nullptr};
      ::execve(QUORVEL_DRIVER, argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Driver() {
    // Gives the driver end of file on its input. It then has 50 × 100 ms = 5 s to exit before it
    // is killed.
    if (in_ >= 0) ::close(in_);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // Marks the child as reaped, so that the kill below cannot reach another process that was
        // given the same id.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  void send(const json& request) {
    // dump() without indentation escapes line breaks inside strings, so the one added here is the
    // only one and ends the request.
    std::string line = request.dump() + "\n";
    // ASSERT macros return without a value, which is why send() is void.
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next line that has `key`, within `limit`.
  json next(const std::string& key, std::chrono::milliseconds limit = 30s) {
    // The deadline is set once, so lines that are skipped do not extend it.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        json j = json::parse(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        // Lines without the key are dropped for good, so a test has to ask in the order the driver
        // writes: asking for "line" before "open" would lose the URL.
        if (j.contains(key)) return j;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("the driver gave no \"" + key + "\" line in time");
      pollfd p{out_, POLLIN, 0};
      // A time-out or an interrupting signal leads back to the top, where the remaining time is
      // worked out again.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the driver ended");
      // A read may end in the middle of a line or bring several; what is left stays in buf_ for
      // the next round or the next call.
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends a command and returns its answer line.
  json run(const std::string& cmd, const json& args = json::object()) {
    // Not suited to sign_in: next("line") would discard the "open" line and wait for an answer
    // that needs the browser first.
    send({{"cmd", cmd}, {"args", args}});
    return next("line");
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// The query pairs of a URL, in order, decoded.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  auto q = url.find('?');
  return auth::form_decode(q == std::string::npos ? "" : url.substr(q + 1));
}

class BrowserSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Passed to the driver as XDG_CONFIG_HOME, so drivers started one after another in a test
    // share their settings.
    home = std::filesystem::temp_directory_path() / ("quorvel-signin-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
  }
  void TearDown() override { std::filesystem::remove_all(home); }

  // Plays the browser for the URL the driver printed: the portal's redirect, then the
  // loopback callback. Returns the page the listener answered.
  lab::HttpReply browse(const std::string& url) {
    auto at_portal = lab::http_url(url);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. If the header is
    // missing, at() throws and the test fails there.
    EXPECT_EQ(at_portal.status, 302) << at_portal.raw;
    return lab::http_url(at_portal.headers.at("location"));
  }

  lab::TestPortal portal;
  std::filesystem::path home;
};

TEST_F(BrowserSignIn, SignsInThroughTheBrowserAndReturnsTheAccount) {
  Driver d(home, "memory");
  // The address goes in with a trailing slash and comes back without it.
  ASSERT_EQ(d.run("set_portal", {{"portal", portal.address() + "/"}})["ok"], portal.address());
  d.send({{"cmd", "sign_in"}, {"args", json::object()}});
  std::string url = d.next("open")["open"];

  ASSERT_EQ(url.rfind(portal.address() + "/authorize-app?", 0), 0u) << url;
  auto q = query_of(url);
  // Must hold before q[0] to q[5] are read.
  ASSERT_EQ(q.size(), 6u) << url;
  std::vector<std::string> keys;
  for (auto& [k, v] : q) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code_challenge", "code_challenge_method", "redirect_uri", "state",
                                            "device_name", "platform"}));
  // The S256 challenge is a SHA-256 hash in unpadded base64url: 256 bits at 6 bits a character
  // make 43 characters.
  EXPECT_EQ(q[0].second.size(), 43u);
  EXPECT_EQ(q[1].second, "S256");
  const std::string redirect = q[2].second;
  EXPECT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(redirect.substr(redirect.size() - 3), "/cb");
  EXPECT_EQ(q[3].second.size(), 32u);
  EXPECT_EQ(q[4].second, auth::computer_name());
  EXPECT_EQ(q[5].second, "macos");
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << "form-encoded";

  auto page = browse(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("已登录，请回到 Tressik Mac 桌面应用"), std::string::npos);

  json answer = d.next("line");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // The device name goes through dump() so that quotes or non-ASCII characters in it are written
  // just as in the answer.
  const std::string me = R"({"grant":{"deviceName":)" + json(auth::computer_name()).dump() +
                         R"(},"team":"测试团队","user":{"email":"user@example.test","name":"测试用户"}})";
  EXPECT_EQ(answer["ok"].dump(), me);

  // The code exchange: no bearer, the keys in ascending order, the same redirect address.
  json exchange;
  // Keeps the last match; with no match exchange stays null, which the assertion catches.
  for (const auto& r : portal.log())
    if (r["path"] == "/api/v1/app/token") exchange = r;
  ASSERT_FALSE(exchange.is_null());
  EXPECT_FALSE(exchange["headers"].contains("Authorization"));
  json body = json::parse(exchange["body"].get<std::string>());
  // nlohmann::json sorts object keys and dumps without spaces, so parsing and dumping gives back
  // the same text only if it was sent in that form.
  EXPECT_EQ(exchange["body"], body.dump()) << "compact, keys ascending";
  EXPECT_EQ(body["grant_type"], "authorization_code");
  EXPECT_EQ(body["app_version"], "0.1.0");
  EXPECT_EQ(body["redirect_uri"], redirect);
  EXPECT_EQ(body["code_verifier"].get<std::string>().size(), 64u);

  EXPECT_EQ(d.run("status")["ok"].dump(), me);
  EXPECT_EQ(d.run("devices")["ok"], json::array());
}

TEST_F(BrowserSignIn, RefusalsInTheBrowserAndAtTheTokenEndpoint) {
  Driver d(home, "memory");
  d.run("set_portal", {{"portal", portal.address()}});

  portal.set_state({{"authorize_error", "access_denied"}});
  d.send({{"cmd", "sign_in"}, {"args", json::object()}});
  auto page = browse(d.next("open")["open"]);
  EXPECT_NE(page.body.find("已取消授权"), std::string::npos);
  EXPECT_EQ(d.next("line")["err"], "已在浏览器中拒绝授权");

  // Clears the refusal, so that the next attempt gets past the browser and fails at the token
  // endpoint instead.
  portal.set_state({{"authorize_error", nullptr}});
  portal.script({{{"method", "POST"}, {"path", "/api/v1/app/token"}, {"status", 400}, {"json", {{"error", "invalid_grant"}}}}});
  d.send({{"cmd", "sign_in"}, {"args", json::object()}});
  browse(d.next("open")["open"]);
  EXPECT_EQ(d.next("line")["err"], "授权码无效或已过期，请重新登录");
  EXPECT_EQ(d.run("status")["err"], "SIGNED_OUT") << "nothing was stored";
}

TEST_F(BrowserSignIn, ARestartOfTheDriverStaysSignedInThroughTheSystemKeychain) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "no session bus (ctest runs this under dbus-run-session with gnome-keyring)";
  {
    // The block ends the driver before the next one starts: its destructor waits for the process
    // to exit.
    Driver d(home, "system");
    d.run("set_portal", {{"portal", portal.address()}});
    d.send({{"cmd", "sign_in"}, {"args", json::object()}});
    browse(d.next("open")["open"]);
    ASSERT_TRUE(d.next("line").contains("ok"));
  }
  {
    Driver d(home, "system");
    // No set_portal here: the address has to come from what the first driver saved under home.
    json status = d.run("status");
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status["ok"]["team"], "测试团队");
    EXPECT_EQ(d.run("sign_out")["ok"], nullptr);
  }
  // A third process shows that the sign-out reached the keychain and not just the memory of the
  // second.
  Driver d(home, "system");
  EXPECT_EQ(d.run("status")["err"], "SIGNED_OUT");
}

}  // namespace
}  // namespace quorvel
