#include "conn/tunnel.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "conn/completion.hpp"
#include "conn/tls.hpp"
#include "error/app_error.hpp"
#include "util/echo_trace.hpp"

namespace quorvel::conn {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using local_socket = asio::local::stream_protocol::socket;

namespace {

constexpr std::size_t kPumpBuffer = 32768;
constexpr std::size_t kReadChunk = 65536;
constexpr int kPipeSndBuf = 131072;  // the kernel doubles it: 256 KiB per direction
constexpr auto kConnectLimit = std::chrono::seconds(20);

// What an HTTP request line cannot carry: it ends at a blank, and its target is ASCII text
// without controls.
bool needs_escape_on_request_line(unsigned char c) { return c <= 0x20 || c >= 0x7F; }

bool is_loopback_host(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string h = u.host();
      for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return h == "localhost";
    }
    default:
      return false;
  }
}

// Each tunnel's connect, TLS, WebSocket and pumps run on a thread of the tunnel's own. A pump is
// a chain of small asynchronous steps (TLS record, frame, pipe write); on the runtime's pool
// each step woke another worker, and those hand-offs, not the cryptography, limited a busy
// tunnel (bulk data then queued in the TCP connection, ahead of every other channel's bytes).
// On one thread the steps follow each other without a wake-up. That thread is the tunnel's
// alone: a keystroke on an idle connection does not wait while another tunnel's thread works
// through bulk frames, or for the time slice of a thread that is busy with them. The thread
// ends once the tunnel has ended (the session released its end of the pipe, the gateway
// closed, or the connection failed) and nothing is left to run.
void run_tunnel_loop(asio::io_context* ctx) {
  std::thread([ctx] {
    pthread_setname_np(pthread_self(), "tunnel");  // for top -H and perf
    ctx->run();
    delete ctx;
  }).detach();
}

// The two pumps of one tunnel, sharing the WebSocket and the tunnel end of the pipe. Both run
// on the tunnel's one thread, which is what the WebSocket stream requires.
template <class Ws>
struct Pumps : std::enable_shared_from_this<Pumps<Ws>> {
  Pumps(Ws ws, local_socket pipe) : ws(std::move(ws)), pipe(std::move(pipe)) {}
#ifdef QUORVEL_ECHO_TRACE
  bool traced = echo_trace::tunnels.fetch_add(1) == 0;
#endif
  Ws ws;
  local_socket pipe;

  awaitable<void> ssh_to_ws() {
    auto self = this->shared_from_this();
    std::vector<char> buf(kPumpBuffer);
    ws.binary(true);
    // A client masks what it sends, through a work buffer of 4 KiB by default: each frame
    // would then leave in eight TLS records and writes. One frame, one write.
    ws.write_buffer_bytes(kPumpBuffer);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || n == 0) break;
      QUORVEL_ECHO_MARK_IF(traced, TunUpRead);
      co_await ws.async_write(asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      QUORVEL_ECHO_MARK_IF(traced, TunUpWritten);
      if (ec) break;
    }
    boost::system::error_code ec;
    co_await ws.async_close(ws::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }

  awaitable<void> ws_to_ssh() {
    auto self = this->shared_from_this();
    // Whatever part of a message has arrived goes on at once: the stream needs no message
    // boundaries, and waiting for a whole message would only add latency.
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await ws.async_read_some(buf.prepare(kReadChunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;  // closed, ended or failed
      buf.commit(n);
      QUORVEL_ECHO_MARK_IF(traced, TunDownRead);
      if (!ws.got_binary()) {  // text carries nothing for the stream
        buf.consume(buf.size());
        continue;
      }
      co_await asio::async_write(pipe, buf.data(), asio::redirect_error(asio::use_awaitable, ec));
      QUORVEL_ECHO_MARK_IF(traced, TunDownWritten);
      buf.consume(buf.size());
      if (ec) break;
    }
    boost::system::error_code ec;
    pipe.shutdown(local_socket::shutdown_send, ec);
  }
};

// A socket pair: [0] for SSH, [1] for the pumps.
std::array<int, 2> make_pipe() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw AppError::os(errno);
  for (int fd : sv) {
    int size = kPipeSndBuf;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  return {sv[0], sv[1]};
}

struct Target {
  bool tls = false;
  std::string host, port, host_header, path;
  bool host_is_ip = false;
};

template <class Ws>
awaitable<int> start_pumps(Ws ws, asio::any_io_executor ex) {
  auto fds = make_pipe();
  local_socket pipe(ex);
  boost::system::error_code ec;
  pipe.assign(asio::local::stream_protocol(), fds[1], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw AppError::io(ec.message());
  }
  auto p = std::make_shared<Pumps<Ws>>(std::move(ws), std::move(pipe));
  asio::co_spawn(ex, p->ssh_to_ws(), asio::detached);
  asio::co_spawn(ex, p->ws_to_ssh(), asio::detached);
  co_return fds[0];
}

// Runs on the tunnel's thread. One deadline covers name resolution, TCP connect, TLS and the
// WebSocket opening handshake: when it passes, it closes whatever is being connected.
awaitable<int> connect_on_loop(Target t, std::shared_ptr<asio::ssl::context> tls, asio::any_io_executor ex) {
  auto timed_out = std::make_shared<bool>(false);
  auto closer = std::make_shared<std::function<void()>>();
  struct Reset {
    std::shared_ptr<std::function<void()>> c;
    ~Reset() { *c = nullptr; }
  } reset{closer};
  asio::steady_timer deadline(ex, kConnectLimit);
  deadline.async_wait([closer, timed_out](const boost::system::error_code& ec) {
    if (ec) return;
    *timed_out = true;
    if (*closer) (*closer)();
  });
  auto fail = [&](const boost::system::error_code& ec) -> AppError {
    if (*timed_out) return AppError::msg("连接网关超时");
    return AppError::msg("连接网关失败：" + ec.message());
  };
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  *closer = [&] {
    resolver.cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
  };
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || *timed_out) throw fail(ec ? ec : asio::error::operation_aborted);
  co_await asio::async_connect(sock, results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || *timed_out) throw fail(ec ? ec : asio::error::operation_aborted);
  sock.set_option(tcp::no_delay(true), ec);

  if (!t.tls) {
    ws::stream<tcp::socket> w(std::move(sock));
    *closer = [&w] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(w).close(ignored);
    };
    co_await w.async_handshake(t.host_header, t.path, asio::redirect_error(asio::use_awaitable, ec));
    *closer = nullptr;
    deadline.cancel();
    if (ec || *timed_out) throw fail(ec ? ec : asio::error::operation_aborted);
    co_return co_await start_pumps(std::move(w), ex);
  }

  ws::stream<asio::ssl::stream<tcp::socket>> w(std::move(sock), *tls);
  *closer = [&w] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(w).close(ignored);
  };
  SSL* ssl = w.next_layer().native_handle();
  if (!t.host_is_ip) SSL_set_tlsext_host_name(ssl, t.host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (t.host_is_ip)
    X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), 0);
  co_await w.next_layer().async_handshake(asio::ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && !*timed_out)
    co_await w.async_handshake(t.host_header, t.path, asio::redirect_error(asio::use_awaitable, ec));
  *closer = nullptr;
  deadline.cancel();
  if (ec || *timed_out) throw fail(ec ? ec : asio::error::operation_aborted);
  co_return co_await start_pumps(std::move(w), ex);
}

}  // namespace

std::string gateway_url(std::string_view url, std::string_view ticket) {
  std::string out(url);
  out += "?ticket=";
  out += ticket;
  return out;
}

std::string request_target(std::string_view url, std::string_view ticket) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw AppError::msg("连接网关失败：URL error: " + parsed.error().message());
  // The gateway URL from the path of `url` on, as written: the ticket's "&", "+", "%" and "#"
  // reach the gateway as the portal issued them.
  std::size_t from = static_cast<std::size_t>(parsed->encoded_path().data() - url.data());
  std::string full = gateway_url(url, ticket);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  if (from >= full.size() || full[from] != '/') out += '/';
  for (std::size_t i = from; i < full.size(); ++i) {
    auto c = static_cast<unsigned char>(full[i]);
    if (needs_escape_on_request_line(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

awaitable<int> tunnel(const TunnelEndpoint& endpoint) {
  auto tls = pinned_tls(endpoint.ca_pem);
  auto parsed = boost::urls::parse_uri(endpoint.url);
  if (!parsed) throw AppError::msg("连接网关失败：URL error: " + parsed.error().message());
  std::string target = request_target(endpoint.url, endpoint.ticket);
  boost::urls::url_view u = *parsed;
  Target t;
  std::string scheme = u.scheme();
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme == "ws") {
    // Without TLS the ticket would travel in the clear: only to this machine.
    if (!is_loopback_host(u)) throw AppError::msg("网关地址必须使用 wss（ws 只用于本机）");
  } else {
    throw AppError::msg("连接网关失败：URL error: URL scheme not supported");
  }
  if (u.host().empty()) throw AppError::msg("连接网关失败：URL error: no host name in the URL");
  t.host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string() : std::string(u.host());
  t.host_is_ip = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.path = std::move(target);

  // The result comes back through a completion that is dropped if the caller's runtime has
  // gone in the meantime (the tunnel's loop may outlive runtimes). No strand: the loop has one
  // thread, and a strand's state must not outlive its loop, as this frame may.
  auto* loop = new asio::io_context(1);
  asio::any_io_executor ex = loop->get_executor();
  auto start = [&t, &tls, ex, loop](auto done) {
    asio::co_spawn(ex, connect_on_loop(std::move(t), std::move(tls), ex),
                   [done](std::exception_ptr e, int fd) {
                     if (e)
                       done->finish(e, -1);
                     else
                       done->ok(fd);
                   });
    run_tunnel_loop(loop);  // runs as long as the connect and then the pumps have work
  };
  auto connecting = detail::suspend<int>(std::move(start));
  co_return co_await std::move(connecting);
}

}  // namespace quorvel::conn
