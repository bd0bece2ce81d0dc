#include "files/open.hpp"

#include <utility>

#include "conn/spares.hpp"
#include "conn/stream.hpp"
#include "error/app_error.hpp"

namespace quorvel::files {

awaitable<std::unique_ptr<SftpSession>> open(conn::Conn& conn, bool spare) {
  std::shared_ptr<conn::Channel> channel;
  if (spare)
    channel = co_await conn.open_channel();
  else
    channel = co_await conn::open_first(conn);
  std::optional<AppError> refused;
  try {
    co_await channel->request_subsystem("sftp");
  } catch (const AppError& e) {
    // With the connection still up the server has answered no: there is no SFTP server here.
    if (conn.is_closed()) throw;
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

awaitable<LentSession> open_lent(conn::Conn& conn, std::function<void()> give_back,
                                 std::chrono::steady_clock::duration timeout) {
  LentSession lent;
  lent.lent = conn.spares().take(std::move(give_back));
  if (!lent.lent) throw AppError::ssh("no channel to lend");
  lent.session = co_await open(conn, true);
  lent.session->set_timeout(timeout);
  co_return lent;
}

}  // namespace quorvel::files
