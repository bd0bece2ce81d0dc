#include "conn/commands.hpp"

#include "app/app.hpp"
#include "app/not_built.hpp"

namespace quorvel {

awaitable<nlohmann::ordered_json> cmd_disconnect(App&, Host&, std::string) { throw not_built("disconnect"); co_return nullptr; }
awaitable<nlohmann::ordered_json> cmd_recheck(App&, Host&, std::string) { throw not_built("recheck"); co_return nullptr; }

awaitable<std::shared_ptr<conn::Conn>> App::conn(Host&, const std::string&) {
  throw not_built("connect");
  co_return nullptr;
}
awaitable<std::shared_ptr<conn::Conn>> App::fresh_conn(Host&, const std::string&) {
  throw not_built("connect");
  co_return nullptr;
}

}  // namespace quorvel
