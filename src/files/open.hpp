// Starting an SFTP session on a device connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "conn/conn.hpp"
#include "files/sftp.hpp"
#include "util/runtime.hpp"

namespace quorvel::files {

// A new session channel on `conn`, the "sftp" subsystem on it, and the SFTP client started on
// the channel's stream with its defaults (the server's limits when it offers them). The whole
// opening, from the channel's open to the limits, takes at most SftpSession::kOpenTimeout (10
// s): later it fails with AppError::sftp "Timeout". The caller owns the session and sets its
// request time-out.
//
// Failures: the channel cannot be opened, or the request cannot be sent because the connection
// is gone: AppError::ssh. The server refuses the subsystem, or what answers on the channel is not
// an SFTP server (or does not answer in time): AppError::sftp.
//
// The subsystem request waits for the server's answer (the connection's channel requests all
// ask for one), so a refusal is known before the client writes a byte.
//
// A `spare` session is one that the connection lends (conn/spares.hpp): its channel is opened
// plainly. Any other takes lent channels back when the server refuses it one.
awaitable<std::unique_ptr<SftpSession>> open(std::shared_ptr<conn::Conn> conn, bool spare = false);

// A session that the connection lends (conn/spares.hpp), and its place in the connection's
// budget, held until released.
struct LentSession {
  std::unique_ptr<SftpSession> session;
  std::shared_ptr<void> lent;
};

// A spare session on `conn` with the request time-out `timeout`, while the connection has one
// to lend; `give_back` runs (on any thread) when the connection wants it back. Throws AppError
// (Ssh) when it has none, or the failures of open().
awaitable<LentSession> open_lent(std::shared_ptr<conn::Conn> conn, std::function<void()> give_back,
                                 std::chrono::steady_clock::duration timeout);

}  // namespace quorvel::files
