// Terminal commands.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "util/runtime.hpp"

namespace quorvel {
class App;
class Host;
namespace conn {
class Conn;
}

namespace term {
// term_open once the connection is had: takes the next id, opens the terminal on `conn` and
// records it under `lease`. Returns the id.
awaitable<std::uint32_t> start(App& app, Host& host, std::string lease, conn::Conn& conn, std::uint32_t cols,
                               std::uint32_t rows);
}  // namespace term

awaitable<nlohmann::ordered_json> cmd_term_open(App& app, Host& host, std::string lease, std::uint32_t cols,
                                        std::uint32_t rows);
// Called on the dispatcher's thread, in the order the page sent the writes, after the arguments
// were decoded; it must not block and must answer through `reply` exactly once.
void cmd_term_write(App& app, Host& host, std::uint32_t id, std::string data, Reply reply);
awaitable<nlohmann::ordered_json> cmd_term_resize(App& app, Host& host, std::uint32_t id, std::uint32_t cols,
                                          std::uint32_t rows);
awaitable<nlohmann::ordered_json> cmd_term_close(App& app, Host& host, std::uint32_t id);

}  // namespace quorvel
