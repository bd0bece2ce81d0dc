/*
 * Drives a portal script over loopback HTTP. Starting a TestPortal runs the script and takes the
 * port from its first line; the control methods then each send a request to a "/_test/" path
 * through http(), which opens a new connection, collects the answer and hands it to parse_reply.
 * The portal's state stays in the child process, so the counters are fetched anew on each call.
 */
#include "lab/portal.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel::lab {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Needs the complete head but accepts a body that is still growing, which lets http() call it
// after each read to see how far the answer has come.
HttpReply parse_reply(std::string raw) {
  HttpReply r;
  r.raw = raw;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("incomplete HTTP answer: " + raw);
  std::string head = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  auto sp = status_line.find(' ');
  if (sp == std::string::npos) throw std::runtime_error("bad status line: " + status_line);
  // For "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
  r.status = std::stoi(status_line.substr(sp + 1, 3));
  // A head with no line break is a status line alone; starting at its end skips the header loop.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      r.headers[lower(line.substr(0, colon))] = value;
    }
    // After the last line this lies past the end of the head, which ends the loop.
    pos = e + 2;
  }
  return r;
}

}  // namespace

HttpReply http(unsigned short port, const std::string& method, const std::string& target,
               const std::optional<nlohmann::json>& body, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  std::string payload = body ? body->dump() : std::string();
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (body) req += "Content-Type: application/json\r\n";
  // The length is sent even without a body, as 0, so the peer need not wait for one.
  req += "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
  std::size_t done = 0;
  while (done < req.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("send failed");
    }
    done += static_cast<std::size_t>(n);
  }
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      throw std::runtime_error("no answer in time from 127.0.0.1:" + std::to_string(port));
    }
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    // A poll that timed out goes round once more, and the deadline check above then closes the
    // socket and throws.
    if (pr <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // The peer closing ends the answer; if the head is still incomplete by then, the final
    // parse_reply throws.
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    // Keep-alive peers may ignore Connection: close; stop once the announced body is complete.
    auto head_end = raw.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto r = parse_reply(raw);
      auto cl = r.headers.find("content-length");
      // With "Content-Length: 5" reading stops once five body bytes are in. Without that header it
      // goes on until the peer closes.
      if (cl != r.headers.end() && r.body.size() >= std::stoul(cl->second)) break;
    }
  }
  ::close(fd);
  return parse_reply(std::move(raw));
}

HttpReply http_url(const std::string& url, const std::string& method) {
  const std::string prefix = "http://127.0.0.1:";
  // rfind with position 0 can match only at the start, so this is a prefix test.
  if (url.rfind(prefix, 0) != 0) throw std::runtime_error("not a loopback URL: " + url);
  std::size_t i = prefix.size();
  std::size_t j = url.find_first_not_of("0123456789", i);
  unsigned short port = static_cast<unsigned short>(std::stoul(url.substr(i, j - i)));
  std::string target = j == std::string::npos ? "/" : url.substr(j);
  if (target.empty() || target[0] != '/') target = "/" + target;
  return http(port, method, target);
}

TestPortal::TestPortal(std::string script)
    : process_(script.empty() ? std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/portal/portal.py" : script,
               "the test portal") {
  // The first line is {"port": N}.
  const auto& d = process_.description();
  // process_ is already built at this point, so throwing still runs its destructor, which stops
  // the script.
  if (!d.is_object() || !d.contains("port")) throw std::runtime_error("the test portal gave no port: " + d.dump());
  port_ = d["port"].get<unsigned short>();
}

std::string TestPortal::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TestPortal::stop() { process_.stop(); }

namespace {
// A redirect counts as a failure too, since http() returns it without following it.
void expect_ok(const HttpReply& r, const char* what) {
  if (r.status < 200 || r.status > 299)
    throw std::runtime_error(std::string("portal control ") + what + " failed: " + r.raw);
}
}  // namespace

void TestPortal::script(const nlohmann::json& rules) {
  expect_ok(http(port_, "POST", "/_test/script", nlohmann::json{{"rules", rules}}), "script");
}
void TestPortal::set_state(const nlohmann::json& state) {
  expect_ok(http(port_, "POST", "/_test/state", state), "state");
}
nlohmann::json TestPortal::tokens() {
  auto r = http(port_, "POST", "/_test/tokens");
  expect_ok(r, "tokens");
  return r.json();
}
void TestPortal::expire_access() { expect_ok(http(port_, "POST", "/_test/expire"), "expire"); }
void TestPortal::reset() { expect_ok(http(port_, "POST", "/_test/reset"), "reset"); }
nlohmann::json TestPortal::counters() {
  auto r = http(port_, "GET", "/_test/counters");
  expect_ok(r, "counters");
  return r.json();
}
int TestPortal::count(const std::string& method_and_path) {
  // A request the portal has not counted has no key and gives 0. Each call is a fresh GET, so a
  // test can compare the values before and after a step.
  return counters()["requests"].value(method_and_path, 0);
}
int TestPortal::grants(const std::string& grant_type) {
  return counters()["grants"].value(grant_type, 0);
}
nlohmann::json TestPortal::log() {
  auto r = http(port_, "GET", "/_test/log");
  expect_ok(r, "log");
  return r.json();
}

}  // namespace quorvel::lab
