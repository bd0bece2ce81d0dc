#include "files/open.hpp"

#include <utility>

#include "conn/stream.hpp"
#include "error/app_error.hpp"

namespace quorvel::files {

awaitable<std::unique_ptr<SftpSession>> open(conn::Conn& conn) {
  std::shared_ptr<conn::Channel> channel = co_await conn.open_channel();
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

}  // namespace quorvel::files
