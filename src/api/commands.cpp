#include "api/commands.hpp"

#include "app/not_built.hpp"

namespace quorvel {

awaitable<nlohmann::ordered_json> cmd_status(App&, Host&) { throw not_built("status"); co_return nullptr; }
awaitable<nlohmann::ordered_json> cmd_sign_in(App&, Host&) { throw not_built("sign_in"); co_return nullptr; }
awaitable<nlohmann::ordered_json> cmd_sign_out(App&, Host&) { throw not_built("sign_out"); co_return nullptr; }
awaitable<nlohmann::ordered_json> cmd_devices(App&, Host&) { throw not_built("devices"); co_return nullptr; }

}  // namespace quorvel
