/*
 * Picks the first absolute base folder from XDG_CONFIG_HOME, HOME and the password database, in
 * that order. With XDG_CONFIG_HOME unset, HOME=/home/u and identifier "app" give
 * /home/u/.config/app.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace quorvel::platform {

std::optional<std::filesystem::path> config_dir(std::string_view identifier) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;  // relative values are invalid and ignored
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') {
      const passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : nullptr;
    }
    // Tested again because the password entry may be missing or hold a relative path too.
    if (!home || *home != '/') return std::nullopt;
    base = std::filesystem::path(home) / ".config";
  }
  return base / std::filesystem::path(std::string(identifier));
}

}  // namespace quorvel::platform
