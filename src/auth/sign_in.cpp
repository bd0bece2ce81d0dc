/*
 * Signs in through the browser with an authorization code and a proof key. sign_in listens on a
 * loopback port, opens the portal's page with a hashed verifier and a random state, waits for the
 * browser to come back with a code, and trades code and verifier for the token reply. During the
 * wait, the accept loop, one serve task per connection and the total timer share one Wait on a
 * single strand. The first outcome to reach Wait::finish ends them all.
 */
#include "auth/sign_in.hpp"

#include <cerrno>
#include <memory>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "api/api.hpp"
#include "error/app_error.hpp"
#include "platform/hostname.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/web_url.hpp"

namespace quorvel::auth {

using asio::ip::tcp;

// Aborts the process when the generator fails, since a guessable verifier or state must never be
// used.
std::string random_b64(std::size_t n) {
  std::string bytes(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    std::fputs("random bytes\n", stderr);
    std::abort();
  }
  return base64::encode_url(bytes);
}

// Hashes the verifier's text as it is later sent, not the random bytes behind it; the S256 method
// is defined that way.
std::string code_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The suffix is removed repeatedly and case-sensitively: "mac.local.local" gives "mac", while
// "mac.LOCAL" stays. A name that is only ".local" ends up empty and gets the fallback.
std::string computer_name_from(const std::optional<std::string>& host_name) {
  const std::string fallback = "未命名电脑";
  if (!host_name || !text::is_valid_utf8(*host_name)) return fallback;
  std::string_view name = *host_name;
  constexpr std::string_view suffix = ".local";
  while (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
    name.remove_suffix(suffix.size());
  if (name.empty()) return fallback;
  return std::string(name);
}

std::string computer_name() { return computer_name_from(platform::host_name()); }

// --- form encoding and the callback target ------------------------------------------------

namespace {

// Spelled out for ASCII because std::isalnum depends on the locale.
bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Works on bytes, so a character of three UTF-8 bytes becomes three escapes. "a b/c" gives
// "a+b%2Fc": '/' is 0x2F, whose high half 2 and low half 15 pick '2' and 'F'.
std::string form_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Empty pieces are skipped and a name without "=" gets an empty value: "a=1&&b" gives ("a", "1")
// and ("b", ""). Order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string name(piece.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
      // Plus signs are replaced before percent-decoding, so that an escaped "%2B" still ends up as
      // a real plus.
      for (auto& c : name)
        if (c == '+') c = ' ';
      for (auto& c : value)
        if (c == '+') c = ' ';
      out.emplace_back(text::to_utf8_lossy(web_url::percent_decode(name)),
                       text::to_utf8_lossy(web_url::percent_decode(value)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

// The path is rebuilt from the parsed segments, so dot segments are already resolved: "/x/../cb"
// gives "/cb". An empty target gives "/".
std::optional<Target> parse_target(std::string_view target) {
  // What a browser's parser makes of "http://127.0.0.1" + target.
  auto url = web_url::parse("http://127.0.0.1" + std::string(target));
  if (!url || !url->host) return std::nullopt;
  Target t;
  t.path = "/";
  for (std::size_t i = 0; i < url->path.size(); ++i) {
    if (i) t.path += "/";
    t.path += url->path[i];
  }
  t.query = std::move(url->query);
  return t;
}

// --- the loopback wait ----------------------------------------------------------------------

std::string callback_page(std::string_view text) {
  // The text goes into the markup unchanged, so it must already be valid HTML; the calls here pass
  // literals. Content-Length needs the byte count, which size() gives for UTF-8.
  std::string body = "<!doctype html><meta charset=utf-8><title>Tressik Mac</title><body style=";
  body += '"';
  body += "font-family:system-ui;text-align:center;margin-top:20vh";
  body += '"';
  body += "><h2>";
  body += text;
  body += "</h2><p>这个页面可以关闭了。</p>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

namespace {

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::size_t kRequestLimit = 8192;

using Outcome = std::variant<std::string, AppError>;

// What one request gets: its answer (none: close silently) and, for the callback, the outcome.
struct Reply {
  std::optional<std::string> answer;
  std::optional<Outcome> outcome;
};

// Decides in a fixed order: path, state, code, error. Only a request for "/cb" with the right
// state yields an outcome; any other leaves the wait running, so a browser's request for an icon,
// say, does not end the sign-in.
Reply answer_request(std::string_view raw, const std::string& state) {
  std::string text = text::to_utf8_lossy(raw);
  std::string_view line = text;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  // The second word of the request line.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; };
  // "GET /cb?code=x HTTP/1.1" gives "GET" and "/cb?code=x"; the loop stops there. With fewer than
  // two words the target stays empty.
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t s = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > s) words.push_back(line.substr(s, i - s));
  }
  std::string_view target = words.size() >= 2 ? words[1] : std::string_view();

  auto t = parse_target(target);
  if (!t) return {};
  if (t->path != "/cb") return {std::string(kNotFound), std::nullopt};

  std::optional<std::string> got_state, code, error;
  if (t->query) {
    // A repeated parameter overwrites the earlier one, so the last value counts.
    for (auto& [k, v] : form_decode(*t->query)) {
      if (k == "state") got_state = v;
      else if (k == "code") code = v;
      else if (k == "error") error = v;
    }
  }
  if (!got_state || *got_state != state) return {std::string(kBadRequest), std::nullopt};
  if (code) return {callback_page("已登录，请回到 Tressik Mac 桌面应用"), Outcome(*code)};
  if (error) return {callback_page("已取消授权"), Outcome(AppError::msg("已在浏览器中拒绝授权"))};
  return {callback_page("授权失败"), Outcome(AppError::msg("授权失败"))};
}

// State of one wait. It is touched only on the strand, which is why it has no mutex, and the tasks
// share ownership so that it lives until the last of them ends.
struct Wait {
  Wait(asio::strand<asio::any_io_executor> s, tcp::acceptor a, std::string st, WaitLimits l)
      : strand(s), acceptor(std::move(a)), done(s), state(std::move(st)), limits(l) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer done;  // runs out at the total limit; cancelled when an outcome is in
  std::string state;
  WaitLimits limits;
  bool finished = false;
  std::optional<Outcome> outcome;
  // Weak, so that the list can close open sockets without keeping finished ones alive.
  std::vector<std::weak_ptr<tcp::socket>> conns;

  // The first outcome wins and later ones are dropped. The outcome is stored before the timer is
  // cancelled, because that cancellation wakes the waiter that reads it.
  void finish(Outcome o) {
    if (finished) return;
    finished = true;
    outcome = std::move(o);
    close_all();
    done.cancel();
  }
  // Closing makes pending accepts and reads complete with an error; that is how the other tasks
  // wake up and see `finished`.
  void close_all() {
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& w : conns)
      if (auto s = w.lock()) s->close(ec);
    conns.clear();
  }
};

awaitable<void> serve(std::shared_ptr<Wait> w, std::shared_ptr<tcp::socket> sock) {
  boost::system::error_code ec;
  // Shared with the timer's handler, which may still run after this coroutine's frame is gone.
  auto timed_out = std::make_shared<bool>(false);
  // Bound to the strand because its handler is a plain callback that runs on the timer's executor,
  // and it touches the socket this task uses.
  asio::steady_timer limit(w->strand, w->limits.per_connection);
  limit.async_wait([sock, timed_out](boost::system::error_code e) {
    if (e) return;
    *timed_out = true;
    boost::system::error_code ignored;
    sock->close(ignored);
  });
  // Read up to the end of the request line, at most kRequestLimit bytes.
  std::string buf;
  char chunk[2048];
  for (;;) {
    // The last read shrinks to what is left: with 7168 bytes held, at most 1024 more are asked
    // for. It never asks for zero, as the loop ends once the limit is reached.
    std::size_t want = std::min(sizeof chunk, kRequestLimit - buf.size());
    auto [e, n] = co_await sock->async_read_some(asio::buffer(chunk, want), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at. At end of stream, whatever has arrived is still
    // answered, even without a line end.
    buf.append(chunk, n);
    if (*timed_out || w->finished) co_return;
    if (e == asio::error::eof) break;
    if (e) {
      limit.cancel();
      sock->close(ec);
      co_return;
    }
    if (buf.find('\n') != std::string::npos || buf.size() >= kRequestLimit) break;
  }
  limit.cancel();
  if (*timed_out || w->finished) co_return;  // the timer's handler may still be queued

  Reply r = answer_request(buf, w->state);
  // The page is written before the outcome is reported, because finish closes every listed socket
  // and would cut the answer off.
  if (r.answer) co_await asio::async_write(*sock, asio::buffer(*r.answer), asio::as_tuple(asio::use_awaitable));
  sock->close(ec);
  if (r.outcome) w->finish(std::move(*r.outcome));
}

// Accept errors that say nothing about the listener: the process or the system is short of
// descriptors or buffers for the moment, or a client gave up before it was accepted.
bool transient(const boost::system::error_code& ec) {
  // Error numbers mean something only within their category, so an equal number from another one
  // must not match.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ECONNABORTED:
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

// Without a pause, an accept that keeps failing for lack of descriptors would spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

awaitable<void> accept_loop(std::shared_ptr<Wait> w) {
  for (;;) {
    auto [ec, sock] = co_await w->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Tested before the error code, since closing the acceptor at the end of the wait also
    // completes the accept with an error.
    if (w->finished) co_return;
    if (ec && transient(ec)) {
      // The connection stays queued; try again once something may have been released.
      asio::steady_timer pause(w->strand, kAcceptPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (w->finished) co_return;
      continue;
    }
    if (ec) {
      w->finish(Outcome(AppError::os(ec)));
      co_return;
    }
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    // Entries of finished connections are dropped at each accept, which keeps the list from
    // growing over a long wait.
    std::erase_if(w->conns, [](const std::weak_ptr<tcp::socket>& c) { return c.expired(); });
    w->conns.push_back(s);
    // Served as a separate task, so that a connection that sends nothing does not hold up the one
    // that carries the callback.
    asio::co_spawn(w->strand, serve(w, s), asio::detached);
  }
}

awaitable<std::string> wait_on_strand(std::shared_ptr<Wait> w) {
  w->done.expires_after(w->limits.total);
  asio::co_spawn(w->strand, accept_loop(w), asio::detached);
  // Expiry and cancellation both resume here and the error code is ignored; `finished` tells them
  // apart. An outcome that arrives just as the time runs out still counts.
  co_await w->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!w->finished) {
    // Set before closing, so that the tasks woken by it leave without reporting an outcome.
    w->finished = true;
    w->close_all();
    throw AppError::msg("等待浏览器授权超时，请重新登录");
  }
  Outcome o = std::move(*w->outcome);
  if (auto* code = std::get_if<std::string>(&o)) co_return std::move(*code);
  throw std::get<AppError>(std::move(o));
}

}  // namespace

// The strand is taken from the listener before the listener is moved into the Wait. wait_on_strand
// does nothing until co_spawn starts it on the strand, so the shared state is used only there.
awaitable<std::string> wait_for_code(tcp::acceptor listener, std::string state, WaitLimits limits) {
  auto strand = asio::make_strand(listener.get_executor());
  auto w = std::make_shared<Wait>(strand, std::move(listener), std::move(state), limits);
  co_return co_await asio::co_spawn(strand, wait_on_strand(w), asio::use_awaitable);
}

// --- the flow ------------------------------------------------------------------------------------

awaitable<TokenResponse> sign_in(api::Api& api, Opener open, WaitLimits limits) {
  // 48 random bytes encode to 64 characters, and the 24 bytes of the state to 32.
  const std::string verifier = random_b64(48);
  const std::string challenge = code_challenge(verifier);
  const std::string state = random_b64(24);

  tcp::acceptor listener(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which local_endpoint reads back below. The socket is
  // listening before the browser opens, so the callback cannot come too early.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener.open(loopback.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so `ec` keeps the first failure.
  if (!ec) listener.bind(loopback, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = listener.local_endpoint(ec);
  if (ec) throw AppError::os(ec);
  // The same text goes into the browser's query and the token request, as the authorization code
  // flow requires the two to match.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(bound.port()) + "/cb";

  // Read as a browser reads it; the browser is handed the standard text (an ASCII host).
  auto url = web_url::parse(api.portal() + "/authorize-app");
  if (!url) throw AppError::msg("门户地址无效");
  const std::pair<const char*, std::string> pairs[] = {
      {"code_challenge", challenge}, {"code_challenge_method", "S256"}, {"redirect_uri", redirect_uri},
      {"state", state},              {"device_name", computer_name()},  {"platform", "macos"},
  };
  std::string query;
  for (const auto& [k, v] : pairs) {
    if (!query.empty()) query += '&';
    query += form_encode(k);
    query += '=';
    query += form_encode(v);
  }
  url->query = std::move(query);
  open(web_url::serialize(*url));

  std::string code = co_await wait_for_code(std::move(listener), state, limits);

  // The verifier leaves the app only here; the browser was given just its hash.
  nlohmann::json body = {{"app_version", kAppVersion},
                         {"code", code},
                         {"code_verifier", verifier},
                         {"grant_type", "authorization_code"},
                         {"redirect_uri", redirect_uri}};
  api::HttpRequest req{"POST", api.portal() + "/api/v1/app/token", std::nullopt, api::body_text(body)};
  api::HttpResponse r = co_await api.http().send(std::move(req));
  // Any status outside 200 to 299 gives this one message, whatever the reply body says.
  if (r.status < 200 || r.status > 299) throw AppError::msg("授权码无效或已过期，请重新登录");
  co_return read_token_reply(r);
}

}  // namespace quorvel::auth
