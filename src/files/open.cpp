#include "files/open.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "conn/spares.hpp"
#include "conn/stream.hpp"
#include "error/app_error.hpp"

namespace quorvel::files {

namespace {

awaitable<std::unique_ptr<SftpSession>> open_unbounded(std::shared_ptr<conn::Conn> conn, bool spare) {
  std::shared_ptr<conn::Channel> channel;
  if (spare)
    channel = co_await conn->open_channel();
  else
    channel = co_await conn::open_first(*conn);
  std::optional<AppError> refused;
  try {
    co_await channel->request_subsystem("sftp");
  } catch (const AppError& e) {
    // With the connection still up the server has answered no: there is no SFTP server here.
    if (conn->is_closed()) throw;
    refused = AppError::sftp(e.detail());
  }
  if (refused) {
    try {
      co_await channel->close();
    } catch (const AppError&) {
      // the channel goes with its last handle anyway
    }
    throw *refused;
  }
  co_return co_await SftpSession::start(conn::channel_stream(std::move(channel)));
}

// The outcome of one opening, between the task that opens and the caller that waits for it.
struct Opening {
  explicit Opening(const asio::any_io_executor& ex) : settled(ex, 1) {}
  std::mutex m;  // guards the three below
  bool abandoned = false;
  std::unique_ptr<SftpSession> session;
  std::exception_ptr failure;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> settled;
};

awaitable<void> run_opening(std::shared_ptr<conn::Conn> conn, bool spare, std::shared_ptr<Opening> o) {
  std::unique_ptr<SftpSession> session;
  std::exception_ptr failure;
  try {
    session = co_await open_unbounded(std::move(conn), spare);
  } catch (...) {
    failure = std::current_exception();
  }
  std::unique_ptr<SftpSession> unwanted;  // ended here, outside the lock
  {
    std::lock_guard lk(o->m);
    if (o->abandoned) {
      unwanted = std::move(session);
    } else {
      o->session = std::move(session);
      o->failure = failure;
    }
  }
  o->settled.try_send(boost::system::error_code{});
}

}  // namespace

awaitable<std::unique_ptr<SftpSession>> open(std::shared_ptr<conn::Conn> conn, bool spare) {
  // The channel's open and subsystem requests cannot be called off: they run as a task of
  // their own, which the caller leaves to itself when the time is up (what it still opens is
  // closed again as soon as it is there).
  auto ex = co_await asio::this_coro::executor;
  auto o = std::make_shared<Opening>(ex);
  asio::co_spawn(ex, run_opening(std::move(conn), spare, o), asio::detached);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(ex, SftpSession::kOpenTimeout);
  co_await (o->settled.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::lock_guard lk(o->m);
  if (o->session) co_return std::move(o->session);
  if (o->failure) std::rethrow_exception(o->failure);
  o->abandoned = true;
  throw AppError::sftp("Timeout");
}

awaitable<LentSession> open_lent(std::shared_ptr<conn::Conn> conn, std::function<void()> give_back,
                                 std::chrono::steady_clock::duration timeout) {
  LentSession lent;
  lent.lent = conn->spares().take(std::move(give_back));
  if (!lent.lent) throw AppError::ssh("no channel to lend");
  lent.session = co_await open(std::move(conn), true);
  lent.session->set_timeout(timeout);
  co_return lent;
}

}  // namespace quorvel::files
