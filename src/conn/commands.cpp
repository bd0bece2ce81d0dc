// The connection cache of App and the device commands disconnect and recheck.
//
// Lock order: connect_locks (only to find or make the lease's connect lock), then the lease's
// connect lock (held across the whole connect), then conns (never across a network wait).
// terms and conns are never held together: terms first, released before conns is taken.
#include "conn/commands.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "api/api.hpp"
#include "app/app.hpp"
#include "conn/grant.hpp"
#include "error/app_error.hpp"

namespace quorvel {

namespace {

// Drops every terminal of `lease` (their channels go without a close request).
awaitable<void> drop_terminals(App& app, const std::string& lease) {
  std::vector<term::Entry> dropped;  // released after the lock
  auto terms = co_await app.terms.lock();
  for (auto it = terms->begin(); it != terms->end();) {
    if (it->second.lease == lease) {
      dropped.push_back(std::move(it->second));
      it = terms->erase(it);
    } else {
      ++it;
    }
  }
  terms.unlock();
}

// Removes the lease's cache entry and sends the disconnect on its connection.
awaitable<void> remove_and_disconnect(App& app, const std::string& lease) {
  std::optional<Live> removed;
  {
    auto conns = co_await app.conns.lock();
    auto it = conns->find(lease);
    if (it != conns->end()) {
      removed = std::move(it->second);
      conns->erase(it);
    }
  }
  if (removed && removed->conn) co_await removed->conn->disconnect();  // never fails
}

}  // namespace

awaitable<std::shared_ptr<conn::Conn>> App::conn(Host& host, const std::string& lease) {
  std::shared_ptr<AsyncMutex> lock;
  {
    auto locks = co_await connect_locks.lock();
    auto& slot = (*locks)[lease];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    lock = slot;
  }
  auto connecting = co_await lock->lock();
  {
    auto cached = co_await conns.lock();
    auto it = cached->find(lease);
    if (it != cached->end() && it->second.conn && it->second.conn->usable()) co_return it->second.conn;
  }
  std::shared_ptr<api::Api> client = co_await api(host);
  std::shared_ptr<conn::Conn> fresh = co_await conn::connect(*client, lease);
  {
    auto cached = co_await conns.lock();
    // A replaced entry goes without a disconnect; its holders keep it while they need it.
    (*cached)[lease] = Live{fresh, nullptr};
  }
  co_return fresh;
}

awaitable<std::shared_ptr<conn::Conn>> App::fresh_conn(Host& host, const std::string& lease) {
  std::shared_ptr<conn::Conn> first = co_await conn(host, lease);
  if (!first->needs_password_change()) co_return first;
  co_await drop_terminals(*this, lease);
  co_await remove_and_disconnect(*this, lease);
  std::shared_ptr<conn::Conn> second = co_await conn(host, lease);
  co_return second;
}

awaitable<nlohmann::ordered_json> cmd_disconnect(App& app, Host&, std::string lease) {
  co_await drop_terminals(app, lease);
  co_await remove_and_disconnect(app, lease);
  co_return nullptr;
}

awaitable<nlohmann::ordered_json> cmd_recheck(App& app, Host& host, std::string lease) {
  std::shared_ptr<conn::Conn> c = co_await app.fresh_conn(host, lease);
  co_return !c->needs_password_change();
}

}  // namespace quorvel
