#include "files/commands.hpp"

#include "app/not_built.hpp"

namespace quorvel {

awaitable<nlohmann::ordered_json> cmd_transfer_start(App&, Host&, std::string, std::string, std::string,
                                             std::vector<std::string>, std::string) {
  throw not_built("transfer_start");
  co_return nullptr;
}
awaitable<nlohmann::ordered_json> cmd_transfer_cancel(App&, Host&, std::string) {
  throw not_built("transfer_cancel");
  co_return nullptr;
}

}  // namespace quorvel
