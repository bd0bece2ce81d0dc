// Device commands: disconnect, recheck.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/runtime.hpp"

namespace quorvel {
class App;
class Host;

awaitable<nlohmann::ordered_json> cmd_disconnect(App& app, Host& host, std::string lease);
awaitable<nlohmann::ordered_json> cmd_recheck(App& app, Host& host, std::string lease);

}  // namespace quorvel
