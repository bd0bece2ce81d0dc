// A ProxyCommand for OpenSSH through the device lab's gateway:
//
//   sftp -o ProxyCommand='quorvel-lab-proxy wss://127.0.0.1:PORT/ws TICKET CA.pem' HOST
//
// Opens the WebSocket (TLS trusting only CA.pem; "ws://" for the plain listener) and carries
// standard input to the gateway and the gateway's binary messages to standard output, both
// at once, on one thread. Ends when either side ends.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

constexpr std::size_t kFrame = 65536;

// The port stays text because it goes both to the resolver and into the handshake's host string;
// nothing here needs it as a number.
struct Url {
  bool tls = true;
  std::string host, port, path;
};

Url parse(std::string u) {
  Url r;
  if (u.rfind("wss://", 0) == 0) {
    u = u.substr(6);
  } else if (u.rfind("ws://", 0) == 0) {
    r.tls = false;
    u = u.substr(5);
  } else {
    throw std::runtime_error("not a ws or wss URL");
  }
  auto slash = u.find('/');
  std::string hostport = u.substr(0, slash);
  r.path = slash == std::string::npos ? "/" : u.substr(slash);
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("the URL needs a port");
  r.host = hostport.substr(0, colon);
  r.port = hostport.substr(colon + 1);
  return r;
}

template <class Ws>
awaitable<void> up(Ws& ws, asio::posix::stream_descriptor& in) {
  std::vector<char> buf(kFrame);
  for (;;) {
    error_code ec;
    std::size_t n = co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    // End of input arrives as an error code too. Leaving the loop instead of throwing lets the
    // coroutine return normally, which is what makes the || in pump cancel the other direction.
    if (ec) break;
    // Only the n bytes just read are sent, and the next read waits for this write, so a slow
    // gateway holds back standard input.
    co_await ws.async_write(asio::buffer(buf.data(), n), use_awaitable);
  }
  error_code ec;
  co_await ws.async_close(websocket::close_code::normal, asio::redirect_error(use_awaitable, ec));
}

template <class Ws>
awaitable<void> down(Ws& ws, asio::posix::stream_descriptor& out) {
  std::vector<char> buf(65536);
  for (;;) {
    error_code ec;
    // This may return just part of a message. Boundaries are dropped, since SSH needs only the
    // bytes in order: a 200000-byte message comes out in at least four pieces. Pings and close
    // frames are also handled inside this read.
    std::size_t n = co_await ws.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    if (n) co_await asio::async_write(out, asio::buffer(buf.data(), n), use_awaitable);
  }
}

template <class Ws>
awaitable<void> pump(Ws& ws, const Url& url, const std::string& ticket) {
  auto ex = co_await asio::this_coro::executor;
  // Path "/ws" and ticket "abc" request "/ws?ticket=abc". The ticket is added unescaped, so it
  // must already be fit for a query string.
  co_await ws.async_handshake(url.host + ":" + url.port, url.path + "?ticket=" + ticket, use_awaitable);
  // The default is text, which must be valid UTF-8; SSH traffic is arbitrary bytes.
  ws.binary(true);
  ws.auto_fragment(false);
  // A client masks what it sends; with the default 4 KiB work buffer each frame would leave
  // in many small TLS records.
  ws.write_buffer_bytes(kFrame);
  // A stream_descriptor closes its descriptor when destroyed, so each gets a duplicate and the
  // process keeps its own 0 and 1.
  asio::posix::stream_descriptor in(ex, ::dup(0)), out(ex, ::dup(1));
  using namespace asio::experimental::awaitable_operators;
  // Either side ending ends the proxy: the other one is cancelled.
  co_await (up(ws, in) || down(ws, out));
}

// Takes its arguments by value: the coroutine starts only after the temporaries in main are gone.
// pump can borrow them by reference because this frame outlives it.
awaitable<void> run(Url url, std::string ticket, std::string ca) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, use_awaitable);
  if (url.tls) {
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(ca);
    ctx.set_verify_mode(ssl::verify_peer);
    websocket::stream<ssl::stream<tcp::socket>> ws(ex, ctx);
    co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, use_awaitable);
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    // Must precede the TLS handshake, whose first message carries the server name.
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url.host.c_str());
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
    co_await pump(ws, url, ticket);
  } else {
    websocket::stream<tcp::socket> ws(ex);
    co_await asio::async_connect(ws.next_layer(), endpoints, use_awaitable);
    ws.next_layer().set_option(tcp::no_delay(true));
    co_await pump(ws, url, ticket);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: quorvel-lab-proxy URL TICKET CA.pem\n";
    return 2;
  }
  int status = 0;
  try {
    asio::io_context io(1);
    // Failures inside run end up in this handler, not in the outer catch, which gets those from
    // parse. Messages go to standard error because standard output carries the SSH stream.
    asio::co_spawn(io, run(parse(argv[1]), argv[2], argv[3]), [&status](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::cerr << "quorvel-lab-proxy: " << x.what() << "\n";
        status = 1;
      }
    });
    io.run();
  } catch (const std::exception& x) {
    std::cerr << "quorvel-lab-proxy: " << x.what() << "\n";
    return 1;
  }
  return status;
}
