// The application context: everything about the application that is fixed at build time,
// assembled once at start-up and handed to the shell.
#pragma once

#include <span>
#include <string>

#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace quorvel::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // inside the application's own assets
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true;
  bool zoom_hotkeys = false;
  bool drag_drop = true;
};

struct PackageInfo {
  std::string name;
  int major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  // The page's policy as configured, and as served (completed with the script hashes).
  std::string csp;
  std::string served_csp;
  std::span<const Asset> assets;
  std::span<const unsigned char> window_icon_png;
  PackageInfo package;
  const permissions::Table* permissions = nullptr;
};

// Throws when a fixed value does not parse.
AppContext build_context();

// The policy with a script-src directive holding the page's own origin and `hashes`.
std::string complete_csp(const std::string& policy, std::span<const char* const> hashes);

}  // namespace quorvel::shell
