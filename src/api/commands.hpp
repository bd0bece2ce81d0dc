// Account commands: status, sign_in, sign_out, devices.
#pragma once

#include <nlohmann/json.hpp>

#include "util/runtime.hpp"

namespace quorvel {
class App;
class Host;

awaitable<nlohmann::ordered_json> cmd_status(App& app, Host& host);
// Returns the /me reply, like cmd_status, once the tokens are stored.
awaitable<nlohmann::ordered_json> cmd_sign_in(App& app, Host& host);
// Disconnects everything before signing out; the result is JSON null.
awaitable<nlohmann::ordered_json> cmd_sign_out(App& app, Host& host);
awaitable<nlohmann::ordered_json> cmd_devices(App& app, Host& host);

}  // namespace quorvel
