/*
 * Opens, feeds, resizes and closes terminals by id. Opening records a terminal twice: its input in
 * app.term_inputs and its entry in app.terms. Resize and close wait for the lock on app.terms,
 * while a write looks only in app.term_inputs and so never waits for that lock. The entry owns the
 * input's registration, so dropping the entry makes later writes fail.
 */
#include "term/commands.hpp"

#include <optional>

#include "app/app.hpp"
#include "error/app_error.hpp"
#include "term/term.hpp"

namespace quorvel {

namespace term {

awaitable<std::uint32_t> start(App& app, Host& host, std::string lease, conn::Conn& conn, std::uint32_t cols,
                               std::uint32_t rows) {
  // Taken before the channel opens: an id whose open fails stays used.
  const std::uint32_t id = app.next_term_id.fetch_add(1) + 1;
  std::shared_ptr<conn::Channel> channel = co_await open(host, conn, id, cols, rows, app.term_output);
  // Registers the input before the entry is stored, so a write may find it while a resize still
  // finds nothing.
  Entry entry{std::move(lease), channel, app.term_inputs.add(id, std::make_shared<Input>(channel))};
  {
    auto terms = co_await app.terms.lock();
    (*terms)[id] = std::move(entry);  // an entry left under a wrapped-around id is released
  }
  co_return id;
}

}  // namespace term

awaitable<nlohmann::ordered_json> cmd_term_open(App& app, Host& host, std::string lease, std::uint32_t cols,
                                                std::uint32_t rows) {
  // Held until start returns, since start takes the connection by reference.
  std::shared_ptr<conn::Conn> conn = co_await app.fresh_conn(host, lease);
  std::uint32_t id = co_await term::start(app, host, std::move(lease), *conn, cols, rows);
  co_return id;
}

void cmd_term_write(App& app, Host&, std::uint32_t id, std::string data, Reply reply) {
  std::shared_ptr<term::Input> input = app.term_inputs.find(id);
  if (!input) {
    reply({false, AppError::msg("终端已关闭").to_json()});
    return;
  }
  input->push(app.rt.executor(), std::move(data), std::move(reply));
}

awaitable<nlohmann::ordered_json> cmd_term_resize(App& app, Host&, std::uint32_t id, std::uint32_t cols,
                                                  std::uint32_t rows) {
  auto terms = co_await app.terms.lock();
  auto it = terms->find(id);
  if (it == terms->end() || !it->second.channel) co_return nullptr;
  try {
    // The lock stays held over this wait, so a close cannot take the entry out meanwhile.
    co_await it->second.channel->window_change(cols, rows);
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError::ssh(e.what());
  }
  co_return nullptr;
}

awaitable<nlohmann::ordered_json> cmd_term_close(App& app, Host&, std::uint32_t id) {
  // Filled under the lock but closed after its release, so a slow close does not keep others from
  // app.terms. A repeated close finds nothing and also returns null.
  std::optional<term::Entry> taken;
  {
    auto terms = co_await app.terms.lock();
    auto it = terms->find(id);
    if (it != terms->end()) {
      taken = std::move(it->second);
      terms->erase(it);
      taken->input.reset();  // later writes find no terminal
    }
  }
  if (taken && taken->channel) {
    try {
      co_await taken->channel->close();
    } catch (...) {
      // the channel or the connection is already gone
    }
  }
  co_return nullptr;
}

}  // namespace quorvel
