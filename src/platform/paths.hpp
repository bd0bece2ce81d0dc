#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::platform {

// The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config) joined with the
// application identifier; nothing when neither can be determined.
std::optional<std::filesystem::path> config_dir(std::string_view identifier);

}  // namespace quorvel::platform
