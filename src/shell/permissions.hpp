// Which shell ("plugin:") commands the page may call, by window. The table is fixed at build
// time; the application's own commands never pass through it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell::permissions {

// One grant of a command: to the application's own page, in windows whose label matches.
struct Grant {
  bool local = true;
  std::vector<std::string> windows;   // glob patterns
  std::vector<std::string> webviews;  // glob patterns
};

struct Table {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;

  // Accepts `command` ("plugin:<plugin>|<name>") from the application's own page in the
  // window `window`.
  bool permits(std::string_view command, std::string_view window) const;
  std::size_t grant_count() const;
};

// The page's table, formed from the window "main"'s permission set.
const Table& page_table();

// True for shell commands, which the table governs; the rest are the application's own.
bool is_plugin_command(std::string_view command);

// What a refused call answers.
std::string refusal(std::string_view command);

// Glob matching of window labels ('*' and '?').
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quorvel::shell::permissions
