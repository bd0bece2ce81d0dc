// The sign-in's loopback listener, with real sockets on 127.0.0.1, and the pieces of the
// authorization request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_future.hpp>

#include "api/api.hpp"
#include "auth/sign_in.hpp"
#include "error/app_error.hpp"
#include "platform/keychain.hpp"
#include "util/runtime.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Made of characters that need no escaping in a query, so the tests can paste it into a target as
// it is.
const std::string kState = "st4te-Value_0123456789abcdefghij";

// Returns a connected socket that the caller must close, or -1 when nothing listens on the port.
// The kernel completes the connection from the listen queue, so success does not mean that the
// listener has accepted it yet.
int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would end
// the whole test process.
void send_all(int fd, const std::string& s) {
  ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// Everything the listener answers until it closes the connection.
std::string read_all(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + limit;
  // Polling in 50 ms slices lets the loop notice the limit even when no byte arrives. Running out
  // of time returns what has come so far, just as a close does.
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends `request` on a fresh connection and returns the answer.
std::string talk(unsigned short port, const std::string& request) {
  int fd = connect_to(port);
  // This text equals no expected answer, so a refused connection fails the comparison with a
  // readable reason.
  if (fd < 0) return "(refused)";
  send_all(fd, request);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

// The target goes in unescaped, which lets the cases send paths and escapes exactly as written.
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

const std::string k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Runs one wait for the callback on a background runtime while the test thread plays the browser.
// Call start() before outcome() or still_waiting(), as `result` has no state to wait on until
// then. A further start() replaces both the port and the future, so one test can go through
// several waits.
class LoopbackWait : public ::testing::Test {
 protected:
  // The first limit covers the whole wait, the second a single connection.
  void start(auth::WaitLimits limits = {10s, 10s}) {
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // Must be read before the acceptor is moved into the coroutine on the next line.
    port = acc.local_endpoint().port();
    result = asio::co_spawn(rt.executor(), auth::wait_for_code(std::move(acc), kState, limits), asio::use_future);
  }
  // The wait's outcome: the code, or "error: <display text>".
  std::string outcome(std::chrono::seconds limit = 15s) {
    // Reports a stuck wait as text instead of blocking the test for good. get() uses up the
    // future, so call this once for each start() that has finished.
    if (result.wait_for(limit) != std::future_status::ready) return "(still waiting)";
    try {
      return result.get();
    } catch (const AppError& e) {
      return "error: " + e.display();
    }
  }
  // Allows 100 ms for a wrong ending to show; asking at once could miss one that is still under
  // way.
  bool still_waiting() { return result.wait_for(100ms) == std::future_status::timeout; }

  Runtime rt{2};
  unsigned short port = 0;
  std::future<std::string> result;
};

TEST_F(LoopbackWait, StrayRequestsAreAnsweredAndTheWaitGoesOn) {
  start();
  struct Case {
    std::string request;
    std::string answer;
  };
  // Another path gets 404 even with the right state, and the callback path gets 400 when the state
  // is missing or differs, here in its last character alone.
  const std::vector<Case> cases = {
      {get("/favicon.ico"), k404},
      {get("/cb/?state=" + kState + "&code=c"), k404},
      {get("/CB?state=" + kState + "&code=c"), k404},
      {get("/%63b?state=" + kState + "&code=c"), k404},  // escapes in the path stay encoded
      {"", k404},                                          // connect and close at once: path "/"
      {get("/cb?code=c"), k400},
      {get("/cb?state=" + kState.substr(0, kState.size() - 1) + "X&code=c"), k400},
      {get("/cb"), k400},
      {"GET :99999/cb HTTP/1.1\r\n\r\n", ""},  // a target that does not parse: closed unanswered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    if (c.request.empty()) {
      // An empty request stands for a client that shuts down its sending side at once. The
      // receiving side stays open, so the answer can still be read.
      int fd = connect_to(port);
      ::shutdown(fd, SHUT_WR);
      EXPECT_EQ(read_all(fd), c.answer);
      ::close(fd);
    } else {
      EXPECT_EQ(talk(port, c.request), c.answer);
    }
    // One wait serves the whole table, so a case that ended it would fail here and not in a later
    // one.
    EXPECT_TRUE(still_waiting());
  }
  // The callback that follows still succeeds; dot segments resolve to "/cb".
  std::string page = talk(port, get("/x/../cb?state=" + kState + "&code=the+code%21"));
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  // Form decoding turns "+" into a space and "%21" into "!", so "the+code%21" arrives as "the
  // code!".
  EXPECT_EQ(outcome(), "the code!");
}

TEST_F(LoopbackWait, CallbackOutcomesAndTheirPages) {
  struct Case {
    std::string request;
    std::string page_text;
    std::string outcome;
  };
  // A code wins over an error sent with it, and an empty code still counts as one. Of repeated
  // parameters the last is used: the right state after "wrong" is accepted, and "z" replaces
  // "last". The method does not matter, as the POST case shows.
  const std::vector<Case> cases = {
      {get("/cb?state=" + kState + "&error=access_denied"), "已取消授权", "error: 已在浏览器中拒绝授权"},
      {get("/cb?state=" + kState), "授权失败", "error: 授权失败"},
      {get("/cb?error=x&code=abc&state=" + kState), "已登录，请回到 Tressik Mac 桌面应用", "abc"},
      {get("/cb?code=&state=" + kState), "已登录，请回到 Tressik Mac 桌面应用", ""},
      {"POST /cb?state=" + kState + "&code=p HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "已登录，请回到 Tressik Mac 桌面应用", "p"},
      {get("/cb?state=wrong&state=" + kState + "&code=last&code=z"), "已登录，请回到 Tressik Mac 桌面应用", "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Each callback ends its wait, so every case needs a new listener.
    start();
    std::string answer = talk(port, c.request);
    // Content-Length below comes from size(), which counts UTF-8 bytes: each Chinese character
    // adds three, not one.
    const std::string body = "<!doctype html><meta charset=utf-8><title>Tressik Mac</title><body style=\"font-family:system-ui;text-align:center;margin-top:20vh\"><h2>" +
                             c.page_text + "</h2><p>这个页面可以关闭了。</p>";
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(outcome(), c.outcome);
    EXPECT_EQ(connect_to(port), -1) << "the listener is closed once the wait ends";
  }
}

TEST_F(LoopbackWait, ASilentConnectionDoesNotHoldUpTheCallback) {
  start({10s, 300ms});
  int silent = connect_to(port);      // a browser's speculative connection: never sends
  int forever = connect_to(port);     // another one, still open when the callback comes
  // Longer than the 300 ms allowed to one connection, yet far below the 10 s of the whole wait, so
  // the silent connection runs out while the wait does not.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(still_waiting());
  EXPECT_EQ(read_all(silent, 1s), "") << "closed without an answer";
  // A request line in two pieces.
  int fd = connect_to(port);
  // The first piece stops ten characters into the state, so the listener has to keep what it has
  // and read on. The 100 ms pause stays inside the connection's limit.
  send_all(fd, "GET /cb?state=" + kState.substr(0, 10));
  std::this_thread::sleep_for(100ms);
  send_all(fd, kState.substr(10) + "&code=split HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(read_all(fd).find("200 OK"), std::string::npos);
  EXPECT_EQ(outcome(), "split");
  ::close(fd);
  ::close(silent);
  ::close(forever);
}

TEST_F(LoopbackWait, OnlyTheTotalLimitEndsTheWait) {
  // The connection limit is far longer than the total one, so the silent client must not stretch
  // the wait beyond 700 ms.
  start({700ms, 10s});
  int silent = connect_to(port);
  EXPECT_EQ(outcome(), "error: 等待浏览器授权超时，请重新登录");
  ::close(silent);
  EXPECT_EQ(connect_to(port), -1);
}

// A process out of file descriptors cannot accept the callback's connection for a while: the
// wait goes on and takes the callback once descriptors are free again. In a child process, as
// the lowered limit would disturb the other tests.
TEST(LoopbackWaitDeathTest, RunningOutOfDescriptorsOnlyDelaysTheCallback) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' runtime checks memory through a pipe of its own: without a free descriptor
  // it reports faults that are not there.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  // The threadsafe style starts the test binary afresh for the child instead of carrying on from a
  // bare fork, which matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The client connects before the limit drops, since it needs a descriptor itself. dup(0) returns
  // the lowest free number; if that is 9, then 0 to 8 are in use and a limit of 9 leaves none to
  // open. Just the soft limit is lowered, so it can be raised again. The child's result is its
  // exit code together with the line on stderr.
  EXPECT_EXIT(
      {
        Runtime rt{1};
        tcp::acceptor acc(rt.executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        int client = connect_to(acc.local_endpoint().port());  // queued until accepted
        send_all(client, get("/cb?state=" + kState + "&code=late"));
        rlimit normal{};
        ::getrlimit(RLIMIT_NOFILE, &normal);
        int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit none = normal;
        none.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &none);

        auto result = asio::co_spawn(rt.executor(), auth::wait_for_code(std::move(acc), kState, {10s, 10s}),
                                     asio::use_future);
        const bool waited = result.wait_for(700ms) == std::future_status::timeout;
        ::setrlimit(RLIMIT_NOFILE, &normal);
        std::string got;
        try {
          // The normal limit is back by now, so the queued connection can be accepted.
          got = result.get();
        } catch (const AppError& e) {
          // Caught here so that a failure still reaches the printed line; an exception leaving the
          // statement would fail the death test without it.
          got = "error: " + e.display();
        }
        std::fprintf(stderr, "waited=%d outcome=%s\n", waited, got.c_str());
        std::_Exit(waited && got == "late" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "waited=1 outcome=late");
}

TEST(LoopbackTarget, ParsesAsABrowserWould) {
  struct Case {
    std::string target;
    std::optional<std::string> path;
  };
  // Dot segments are resolved, also when written as %2e: in "/a/./b/../../cb" the two ".." remove
  // b and then a, leaving "/cb". A backslash counts as a slash, and a leading ":8080" is read as a
  // port, so ":99999" fails for being above 65535.
  const std::vector<Case> cases = {
      {"", "/"},          {"/cb", "/cb"},        {"/cb/", "/cb/"},       {"/a/./b/../../cb", "/cb"},
      {"/%2e%2E/cb", "/cb"}, {"\\cb", "/cb"},   {"/cb#frag", "/cb"},    {"*", "/"},
      {":8080/cb", "/cb"}, {":99999/cb", std::nullopt}, {"/c b", "/c%20b"}, {"/cb/..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = auth::parse_target(c.target);
    // Stops the test when the two disagree, so `c.path` is known to hold a value wherever `t`
    // does.
    ASSERT_EQ(t.has_value(), c.path.has_value());
    if (t) {
      EXPECT_EQ(t->path, *c.path);
    }
  }
  EXPECT_EQ(auth::parse_target("/cb?a=1#f")->query, "a=1");
  // A target without "?" has no query at all, which differs from an empty one.
  EXPECT_FALSE(auth::parse_target("/cb")->query.has_value());
}

TEST(FormEncoding, SerializesAndParsesAsTheUrlStandardDoes) {
  EXPECT_EQ(auth::form_encode("http://127.0.0.1:5/cb"), "http%3A%2F%2F127.0.0.1%3A5%2Fcb");
  // "~" is escaped while "*", "-", "." and "_" are kept, and "é" becomes its two UTF-8 bytes.
  EXPECT_EQ(auth::form_encode("a b*-._~+é"), "a+b*-._%7E%2B%C3%A9");
  // The empty piece between "&&" is dropped, but "b" and "=v" stay as pairs with an empty value or
  // name. The invalid byte %ff becomes the three-byte replacement character, and "%zz", being no
  // escape, is left as it stands.
  auto pairs = auth::form_decode("a=1&&b&c=x+y%20z&d=%ff&e=%zz&=v");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", ""}, {"c", "x y z"}, {"d", "\xEF\xBF\xBD"}, {"e", "%zz"}, {"", "v"}};
  EXPECT_EQ(pairs, want);
}

// Host names are lowercased or turned into their ASCII form, and backslashes become slashes,
// before the opener sees the URL. Throwing from the opener ends each sign-in early, and the
// message it carries proves that the sign-in got that far.
TEST(SignInValues, TheBrowserGetsTheStandardTextOfTheAuthorizationUrl) {
  struct Case {
    const char* portal;
    const char* opened;  // the start of the URL; nullptr: the address is refused
  } cases[] = {
      {"https://例子.中国", "https://xn--fsqu00a.xn--fiqs8s/authorize-app?code_challenge="},
      {"HTTPS://Portal.Example.com", "https://portal.example.com/authorize-app?code_challenge="},
      {R"(https:\\portal.example.com:8443)", "https://portal.example.com:8443/authorize-app?code_challenge="},
      {"https://exa mple.com", nullptr},
  };
  Runtime rt{1};
  auto kc = platform::memory_keychain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.portal);
    auto api = api::Api::create(c.portal, *kc);
    std::vector<std::string> opened;
    // The browser cannot be opened: the sign-in ends right after handing over the URL.
    auth::Opener open = [&](const std::string& url) {
      opened.push_back(url);
      throw AppError::msg("no browser");
    };
    auto done = asio::co_spawn(rt.executor(), auth::sign_in(*api, open), asio::use_future);
    try {
      // Waits for the coroutine to finish, which has to happen before `api`, `open` and `opened`,
      // all used by reference, go out of scope.
      done.get();
      ADD_FAILURE() << "signed in without a browser";
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(), c.opened ? "no browser" : "门户地址无效");
    }
    if (!c.opened) {
      // A refused address must fail before the opener is called.
      EXPECT_TRUE(opened.empty());
      continue;
    }
    ASSERT_EQ(opened.size(), 1u);
    const std::string& url = opened[0];
    EXPECT_EQ(url.rfind(c.opened, 0), 0u) << url;
    // The match stops after the escaped colon because the listener's port differs from run to run.
    EXPECT_NE(url.find("&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos)
        << url;
    EXPECT_TRUE(url.ends_with("&platform=macos")) << url;
  }
}

TEST(SignInValues, VerifierChallengeAndStateHaveTheirForms) {
  std::string verifier = auth::random_b64(48);
  // 48 random bytes give 48 / 3 * 4 = 64 characters and 24 give 32. Both counts divide by three,
  // so no "=" padding appears. 64 also lies within the 43 to 128 characters that PKCE allows a
  // verifier.
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(auth::random_b64(24).size(), 32u);
  EXPECT_NE(auth::random_b64(24), auth::random_b64(24));
  // base64url(SHA-256), computed independently.
  EXPECT_EQ(auth::code_challenge("dBjftJeZ4CVP-mJ92K9qwP6ZO1t4zgUkFcW6gBaRiY"),
            "RgVTl4ZlCujUo_9eSKnxEtF4YFy7YeEoZsg5wCOCuD8");
}

TEST(ComputerName, DropsLocalEndings) {
  struct Case {
    std::optional<std::string> host;
    std::string name;
  };
  // The ending is removed repeatedly and with regard to case, so "studio.local.local" becomes
  // "studio" while "studio.LOCAL" stays. A name that is missing, not valid UTF-8 or empty after
  // the cut gets the fallback text.
  const std::vector<Case> cases = {
      {"studio.local", "studio"},  {"studio.local.local", "studio"}, {"studio.LOCAL", "studio.LOCAL"},
      {".local", "未命名电脑"},     {"", "未命名电脑"},                 {std::nullopt, "未命名电脑"},
      {"bad\xff", "未命名电脑"},    {"my-mac.localdomain", "my-mac.localdomain"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::computer_name_from(c.host), c.name);
  // The machine's real name is unknown here, so the test asks just that there is one.
  EXPECT_FALSE(auth::computer_name().empty());
}

}  // namespace
}  // namespace quorvel
