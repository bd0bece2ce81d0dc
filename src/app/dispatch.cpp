/*
 * Maps command names to their bodies: it finds the row for a call, decodes the arguments from JSON
 * and sees that the outcome reaches the reply callback. Every row but term_write runs as a
 * detached coroutine on the app's executor. term_write is decoded and started on the calling
 * thread, which keeps its calls in page order. The table is built on first use and serves both
 * dispatch and command_names.
 */
#include "app/dispatch.hpp"

#include <array>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/commands.hpp"
#include "app/app.hpp"
#include "app/args.hpp"
#include "app/portal.hpp"
#include "conn/commands.hpp"
#include "error/app_error.hpp"
#include "files/commands.hpp"
#include "term/commands.hpp"

namespace quorvel {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using Start = std::function<void(App&, Host&, json, Reply)>;

// The name is only a view, so it must refer to text that outlives the table; the rows use string
// literals.
struct Command {
  std::string_view name;
  Start start;
};

// An AppError chooses its own JSON form; any other exception, such as args::DecodeError, is
// answered with its what() text as a JSON string.
Outcome failure(const std::exception& e) {
  if (auto* app_error = dynamic_cast<const AppError*>(&e)) return {false, app_error->to_json()};
  return {false, ojson(e.what())};
}

// Braced initialisation decodes the keys left to right and stops at the first bad one.
template <class... A, std::size_t... I>
std::tuple<A...> decode(const json& args, std::string_view cmd,
                        const std::array<std::string_view, sizeof...(A)>& keys,
                        std::index_sequence<I...>) {
  // For fs_list with neither key given, the reply names `lease`, since `path` is never looked at.
  return std::tuple<A...>{args::get<A>(args, keys[I], cmd)...};
}

// A command whose body runs as a detached task; the arguments are decoded inside the task.
template <class... A>
Command task(std::string_view name, std::array<std::string_view, sizeof...(A)> keys,
             awaitable<ojson> (*body)(App&, Host&, A...)) {
  // The task holds app and host by reference, so both must outlive it. The arguments and the reply
  // are moved into the closure, which co_spawn keeps alive until the coroutine ends.
  return {name, [name, keys, body](App& app, Host& host, json args, Reply reply) {
            asio::co_spawn(
                app.rt.executor(),
                [name, keys, body, &app, &host, args = std::move(args),
                 reply = std::move(reply)]() -> awaitable<void> {
                  Outcome out;
                  try {
                    auto values = decode<A...>(args, name, keys, std::index_sequence_for<A...>{});
                    // The inner lambda has returned before the body runs. That works because the
                    // body takes its arguments by value and so holds them in its own coroutine
                    // frame.
                    ojson result = co_await std::apply(
                        [&](A&... a) { return body(app, host, std::move(a)...); }, values);
                    out = {true, std::move(result)};
                  } catch (const std::exception& e) {
                    out = failure(e);
                  }
                  // Called outside the try block, so an exception from the reply itself is not
                  // turned into a second answer.
                  reply(std::move(out));
                },
                asio::detached);
          }};
}

// A command that must see its calls in page order: decoded and handed to the body on the
// dispatcher's thread; the body answers when it is done.
template <class... A, class Body>
Command ordered(std::string_view name, std::array<std::string_view, sizeof...(A)> keys, Body body) {
  return {name, [name, keys, body](App& app, Host& host, json args, Reply reply) {
            std::tuple<A...> values;
            try {
              values = decode<A...>(args, name, keys, std::index_sequence_for<A...>{});
            } catch (const std::exception& e) {
              // A decoding failure is answered here, and the body never starts. Otherwise the
              // reply moves to the body, which then has the duty to answer.
              reply(failure(e));
              return;
            }
            std::apply([&](A&... a) { body(app, host, std::move(a)..., std::move(reply)); }, values);
          }};
}

const std::vector<Command>& table() {
  using S = std::string;
  using U = std::uint32_t;
  using L = std::vector<std::string>;
  // The keys of a row match the body's parameters by position, and the array size ties their
  // number to the type list. A swapped pair of keys of the same type would still compile.
  static const std::vector<Command> commands = {
      task<>("portal", {}, &cmd_portal),
      task<S>("set_portal", {"portal"}, &cmd_set_portal),
      task<>("status", {}, &cmd_status),
      task<>("sign_in", {}, &cmd_sign_in),
      task<>("sign_out", {}, &cmd_sign_out),
      task<>("devices", {}, &cmd_devices),
      task<S>("disconnect", {"lease"}, &cmd_disconnect),
      task<S>("recheck", {"lease"}, &cmd_recheck),
      task<S, U, U>("term_open", {"lease", "cols", "rows"}, &cmd_term_open),
      ordered<U, S>("term_write", {"id", "data"}, &cmd_term_write),
      task<U, U, U>("term_resize", {"id", "cols", "rows"}, &cmd_term_resize),
      task<U>("term_close", {"id"}, &cmd_term_close),
      task<S>("fs_home", {"lease"}, &cmd_fs_home),
      task<S, S>("fs_list", {"lease", "path"}, &cmd_fs_list),
      task<S, S, S>("fs_mkdir", {"lease", "dir", "name"}, &cmd_fs_mkdir),
      task<S, L>("fs_count", {"lease", "paths"}, &cmd_fs_count),
      task<S, L>("fs_delete", {"lease", "paths"}, &cmd_fs_delete),
      task<S, S, S, L, S>("transfer_start", {"id", "lease", "direction", "sources", "target"},
                          &cmd_transfer_start),
      task<S>("transfer_cancel", {"id"}, &cmd_transfer_cancel),
  };
  return commands;
}

}  // namespace

bool dispatch(App& app, Host& host, std::string_view name, json args, Reply reply) {
  for (const Command& c : table()) {
    if (c.name == name) {  // exact, byte for byte
      c.start(app, host, std::move(args), std::move(reply));
      return true;
    }
  }
  return false;
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// The copied views stay valid because they point at the literals in the static table.
const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const Command& c : table()) v.push_back(c.name);
    return v;
  }();
  return names;
}

}  // namespace quorvel
