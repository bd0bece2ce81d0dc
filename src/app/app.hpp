// The one shared state of the core. Every command receives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "app/host.hpp"
#include "conn/conn.hpp"
#include "term/term.hpp"
#include "util/async_lock.hpp"
#include "util/runtime.hpp"

namespace quorvel {

namespace api {
class Api;
}
namespace files {
class SftpSession;
}

// One live connection to a device: the connection and, once the file manager used the device,
// its browsing SFTP session.
struct Live {
  std::shared_ptr<conn::Conn> conn;
  std::shared_ptr<files::SftpSession> sftp;
};

class App {
 public:
  explicit App(Runtime& rt) : rt(rt) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Runtime& rt;

  // The portal client, created on first use from the stored address, dropped when it changes.
  AsyncRwLock api_lock;
  std::shared_ptr<api::Api> api_slot;  // only under api_lock

  Guarded<std::unordered_map<std::string, Live>> conns;
  // One connect lock per lease; entries are never removed.
  Guarded<std::unordered_map<std::string, std::shared_ptr<AsyncMutex>>> connect_locks;
  Guarded<std::unordered_map<std::uint32_t, term::Entry>> terms;
  // The inputs of the entries in `terms`, found without waiting (term_write answers in page order).
  term::InputTable term_inputs;
  // What every terminal's reader has handed to the front end and it has not taken yet.
  std::shared_ptr<term::OutputPool> term_output = std::make_shared<term::OutputPool>();
  Guarded<std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>>> transfers;
  std::atomic<std::uint32_t> next_term_id{0};

  // The portal client for the stored address (portal.cpp).
  awaitable<std::shared_ptr<api::Api>> api(Host& host);
  // Drops every terminal, cancels every transfer, disconnects every device (portal.cpp).
  awaitable<void> disconnect_all();
  // The lease's cached connection, or a new one (conn module).
  awaitable<std::shared_ptr<conn::Conn>> conn(Host& host, const std::string& lease);
  // As conn(), but replaces a connection that waits for the password change (conn module).
  awaitable<std::shared_ptr<conn::Conn>> fresh_conn(Host& host, const std::string& lease);
  // The lease's browsing SFTP session: the one kept beside the very connection conn() returns
  // while it is still open, or a new one (60 s request time-out) kept there. PasswordChange while the connection waits
  // for the password change (files module).
  awaitable<std::shared_ptr<files::SftpSession>> sftp(Host& host, const std::string& lease);
};

}  // namespace quorvel
