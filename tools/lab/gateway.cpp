// The device lab's TLS WebSocket gateway (started by tests/fixtures/lab/lab.py).
//
// "GET /ws?ticket=T" upgrades to a WebSocket when T is a known ticket and then pipes binary
// messages to that ticket's device (a TCP port on 127.0.0.1) both ways. Listeners, all on
// 127.0.0.1 and on free ports:
//   tls     TLS with the lab CA's certificate (--cert/--key)
//   other   the same behind a certificate from another CA (--other-cert/--other-key)
//   plain   the same without TLS
//   silent  accepts TCP and never answers
//   control HTTP: GET /stats (counters), POST /tickets {"ticket","device"}, POST /freeze
//           {"frozen"} (hold back everything the devices send), POST /cut (drop every tunnel's
//           TCP connection at once, as a broken network would)
// The first line on standard output is JSON with the five ports. The gateway ends when its
// standard input closes or on SIGTERM.
//
// Each WebSocket connection has a thread and an event loop of its own: a tunnel stays on one
// thread (no hand-off between threads per step), and one tunnel's frames never wait while a
// thread works through another's bulk data. The control and silent listeners share a few
// threads (--threads).

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::size_t kChunk = 65536;

struct Shared {
  std::mutex mu;
  std::map<std::string, std::string> tickets;  // ticket -> device name
  std::map<std::string, int> devices;          // device name -> port
  std::string last_target;
  std::map<std::uint64_t, std::function<void()>> cutters;  // live tunnels
  std::uint64_t next_tunnel = 0;
  std::atomic<bool> frozen{false};
  std::atomic<long> connections{0}, upgrades{0}, rejected{0}, client_frames{0}, max_client_frame{0},
      closes_received{0};

  nlohmann::json stats() {
    std::lock_guard lock(mu);
    return {{"connections", connections.load()},     {"upgrades", upgrades.load()},
            {"rejected", rejected.load()},           {"client_frames", client_frames.load()},
            {"max_client_frame", max_client_frame.load()}, {"closes_received", closes_received.load()},
            {"last_target", last_target},            {"tunnels", cutters.size()}};
  }
};

// The ticket as the client wrote it: everything after "ticket=" (the query's first key, or one
// after "&" or "?"), taken raw to the end of the target, as a gateway that reads its raw query
// does. No decoding: "+", "%", "&" and "#" are the ticket's own characters.
std::optional<std::string> ticket_of(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  for (std::size_t at = q + 1; at <= target.size();) {
    if (target.substr(at).starts_with("ticket=")) return std::string(target.substr(at + 7));
    auto next = target.find_first_of("&?", at);
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return std::nullopt;
}

template <class Ws>
awaitable<void> client_to_device(Ws& ws, tcp::socket& dev, Shared& sh) {
  std::vector<char> buf(kChunk);
  long message = 0;
  try {
    for (;;) {
      std::size_t n = co_await ws.async_read_some(asio::buffer(buf), use_awaitable);
      message += static_cast<long>(n);
      if (ws.is_message_done()) {
        ++sh.client_frames;
        long seen = sh.max_client_frame.load();
        while (message > seen && !sh.max_client_frame.compare_exchange_weak(seen, message)) {
        }
        message = 0;
      }
      if (n) co_await asio::async_write(dev, asio::buffer(buf.data(), n), use_awaitable);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == websocket::error::closed) ++sh.closes_received;
  }
  error_code ec;
  dev.shutdown(tcp::socket::shutdown_send, ec);
  dev.close(ec);
}

template <class Ws>
awaitable<void> device_to_client(Ws& ws, tcp::socket& dev, Shared& sh) {
  std::vector<char> buf(kChunk);
  try {
    for (;;) {
      error_code ec;
      std::size_t n = co_await dev.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      while (sh.frozen) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(use_awaitable);
      }
      co_await ws.async_write(asio::buffer(buf.data(), n), use_awaitable);
    }
    co_await ws.async_close(websocket::close_code::normal, use_awaitable);
  } catch (const std::exception&) {
  }
}

// One client connection on `ws`, whose lowest layer is connected and whose TLS handshake (if
// any) is done.
template <class Ws>
awaitable<void> serve(Ws& ws, Shared& sh) {
  auto ex = co_await asio::this_coro::executor;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(ws.next_layer(), buf, req, use_awaitable);
  std::string target(req.target());
  std::optional<std::string> device;
  int port = 0;
  {
    std::lock_guard lock(sh.mu);
    sh.last_target = target;
    if (auto t = ticket_of(target)) {
      auto it = sh.tickets.find(*t);
      if (it != sh.tickets.end()) {
        device = it->second;
        port = sh.devices[*device];
      }
    }
  }
  if (!device || !websocket::is_upgrade(req)) {
    ++sh.rejected;
    http::response<http::empty_body> res{http::status::forbidden, 11};
    res.set(http::field::connection, "close");
    res.content_length(0);
    co_await http::async_write(ws.next_layer(), res, use_awaitable);
    co_return;
  }
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  co_await ws.async_accept(req, use_awaitable);
  ++sh.upgrades;
  ws.binary(true);
  ws.auto_fragment(false);
  ws.read_message_max(64 * 1024 * 1024);

  tcp::socket dev(ex);
  error_code ec;
  co_await dev.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                             asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  dev.set_option(tcp::no_delay(true), ec);

  // A cut runs on this connection's strand, and only while the tunnel is still there.
  auto alive = std::make_shared<bool>(true);
  std::uint64_t id;
  {
    std::lock_guard lock(sh.mu);
    id = sh.next_tunnel++;
    sh.cutters[id] = [ex, alive, &ws, &dev] {
      asio::post(ex, [alive, &ws, &dev] {
        if (!*alive) return;
        error_code e;
        beast::get_lowest_layer(ws).close(e);
        dev.close(e);
      });
    };
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (client_to_device(ws, dev, sh) && device_to_client(ws, dev, sh));
  *alive = false;
  std::lock_guard lock(sh.mu);
  sh.cutters.erase(id);
}

awaitable<void> serve_tls(tcp::socket sock, ssl::context& ctx, Shared& sh) {
  try {
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), ctx);
    co_await ws.next_layer().async_handshake(ssl::stream_base::server, use_awaitable);
    co_await serve(ws, sh);
  } catch (const std::exception&) {
  }
}

awaitable<void> serve_plain(tcp::socket sock, Shared& sh) {
  try {
    websocket::stream<tcp::socket> ws(std::move(sock));
    co_await serve(ws, sh);
  } catch (const std::exception&) {
  }
}

awaitable<void> hold_silent(tcp::socket sock) {
  asio::steady_timer t(sock.get_executor(), std::chrono::hours(1));
  error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

awaitable<void> serve_control(tcp::socket sock, Shared& sh) {
  try {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(sock, buf, req, use_awaitable);
    nlohmann::json out = nlohmann::json::object();
    auto status = http::status::ok;
    std::string path(req.target());
    if (req.method() == http::verb::get && path == "/stats") {
      out = sh.stats();
    } else if (req.method() == http::verb::post && path == "/freeze") {
      sh.frozen = nlohmann::json::parse(req.body()).at("frozen").get<bool>();
    } else if (req.method() == http::verb::post && path == "/tickets") {
      auto j = nlohmann::json::parse(req.body());
      std::lock_guard lock(sh.mu);
      sh.tickets[j.at("ticket").get<std::string>()] = j.at("device").get<std::string>();
    } else if (req.method() == http::verb::post && path == "/cut") {
      std::lock_guard lock(sh.mu);
      out = {{"cut", sh.cutters.size()}};
      for (auto& [id, cut] : sh.cutters) cut();
    } else {
      status = http::status::not_found;
      out = {{"message", "not found"}};
    }
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::connection, "close");
    res.body() = out.dump();
    res.prepare_payload();
    co_await http::async_write(sock, res, use_awaitable);
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
  } catch (const std::exception&) {
  }
}

struct Loops {
  std::vector<std::unique_ptr<asio::io_context>> io;
  std::atomic<std::size_t> next{0};
  asio::io_context& pick() { return *io[next++ % io.size()]; }
};

template <class Handler>
awaitable<void> accept_loop(tcp::acceptor& acc, Loops& loops, Handler handler) {
  for (;;) {
    tcp::socket sock(loops.pick());
    error_code ec;
    co_await acc.async_accept(sock, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    handler(std::move(sock));
  }
}

// The same, each connection on a loop and thread of its own, which end with the connection.
template <class Handler>
awaitable<void> accept_loop_own_thread(tcp::acceptor& acc, Handler handler) {
  for (;;) {
    auto ctx = std::make_shared<asio::io_context>(1);
    error_code ec;
    tcp::socket sock = co_await acc.async_accept(*ctx, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    handler(std::move(sock));
    std::thread([ctx] { ctx->run(); }).detach();
  }
}

void load_cert(ssl::context& ctx, const std::string& cert, const std::string& key) {
  ctx.use_certificate_chain_file(cert);
  ctx.use_private_key_file(key, ssl::context::pem);
}

[[noreturn]] void usage() {
  std::cerr << "usage: quorvel-lab-gateway --cert F --key F --other-cert F --other-key F "
               "[--device NAME=PORT]... [--ticket T=NAME]... [--threads N]\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Shared sh;
  std::string cert, key, other_cert, other_key;
  unsigned threads = 4;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    auto eq = v.rfind('=');
    if (a == "--cert") cert = v;
    else if (a == "--key") key = v;
    else if (a == "--other-cert") other_cert = v;
    else if (a == "--other-key") other_key = v;
    else if (a == "--threads") threads = static_cast<unsigned>(std::stoul(v));
    else if (a == "--device" && eq != std::string::npos) sh.devices[v.substr(0, eq)] = std::stoi(v.substr(eq + 1));
    else if (a == "--ticket" && eq != std::string::npos) sh.tickets[v.substr(0, eq)] = v.substr(eq + 1);
    else usage();
  }
  if (cert.empty() || key.empty() || other_cert.empty() || other_key.empty()) usage();

  Loops loops;
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) loops.io.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& io = *loops.io[0];
  ssl::context tls(ssl::context::tls_server), tls_other(ssl::context::tls_server);
  load_cert(tls, cert, key);
  load_cert(tls_other, other_cert, other_key);

  auto listen = [&io] {
    auto acc = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acc;
  };
  auto a_tls = listen(), a_other = listen(), a_plain = listen(), a_silent = listen(), a_control = listen();
  auto spawn = [](auto strand_of, auto coro) { asio::co_spawn(strand_of, std::move(coro), asio::detached); };

  asio::co_spawn(io, accept_loop_own_thread(*a_tls, [&](tcp::socket s) {
                   ++sh.connections;
                   auto ex = s.get_executor();
                   spawn(ex, serve_tls(std::move(s), tls, sh));
                 }), asio::detached);
  asio::co_spawn(io, accept_loop_own_thread(*a_other, [&](tcp::socket s) {
                   ++sh.connections;
                   auto ex = s.get_executor();
                   spawn(ex, serve_tls(std::move(s), tls_other, sh));
                 }), asio::detached);
  asio::co_spawn(io, accept_loop_own_thread(*a_plain, [&](tcp::socket s) {
                   ++sh.connections;
                   auto ex = s.get_executor();
                   spawn(ex, serve_plain(std::move(s), sh));
                 }), asio::detached);
  asio::co_spawn(io, accept_loop(*a_silent, loops, [&](tcp::socket s) {
                   auto ex = s.get_executor();
                   spawn(ex, hold_silent(std::move(s)));
                 }), asio::detached);
  asio::co_spawn(io, accept_loop(*a_control, loops, [&](tcp::socket s) {
                   auto ex = s.get_executor();
                   spawn(ex, serve_control(std::move(s), sh));
                 }), asio::detached);
  nlohmann::json ports = {{"tls", a_tls->local_endpoint().port()},
                          {"other", a_other->local_endpoint().port()},
                          {"plain", a_plain->local_endpoint().port()},
                          {"silent", a_silent->local_endpoint().port()},
                          {"control", a_control->local_endpoint().port()}};
  std::cout << ports.dump() << std::endl;

  asio::signal_set signals(io, SIGTERM, SIGINT);
  auto stop_all = [&loops] {
    for (auto& l : loops.io) l->stop();
  };
  signals.async_wait([stop_all](const error_code&, int) { stop_all(); });
  std::thread stdin_watch([stop_all] {
    char c[256];
    while (::read(0, c, sizeof c) > 0) {
    }
    stop_all();
  });
  stdin_watch.detach();

  std::vector<std::thread> pool;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& l : loops.io) work.push_back(asio::make_work_guard(*l));
  for (std::size_t i = 1; i < loops.io.size(); ++i) pool.emplace_back([&loops, i] { loops.io[i]->run(); });
  io.run();
  for (auto& l : loops.io) l->stop();
  for (auto& t : pool) t.join();
  std::_Exit(0);  // connections still open are simply dropped with the process
}
