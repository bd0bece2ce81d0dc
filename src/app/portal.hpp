// The portal address setting.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/runtime.hpp"

namespace quorvel {

class App;
class Host;

// Trims, drops trailing "/", validates; returns the typed text. Throws AppError (Msg).
std::string normalize_portal(std::string_view text);
// "portal.txt" in the configuration folder, or nothing.
std::optional<std::filesystem::path> portal_file(Host& host);

awaitable<nlohmann::ordered_json> cmd_portal(App& app, Host& host);
awaitable<nlohmann::ordered_json> cmd_set_portal(App& app, Host& host, std::string portal);

}  // namespace quorvel
