/*
 * Decides by lookup whether a shell command may run in a given window. build_table() expands
 * kMainSet into a map from full command name to grants, and page_table() builds that map once and
 * hands out the same const table afterwards. Table::permits() consults the denied map before the
 * allowed one, and compares the window's label with each grant's patterns through glob_match(). A
 * command with no entry is refused, so a new one has to be listed in kMainSet before the page can
 * call it.
 */
#include "shell/permissions.hpp"

#include <initializer_list>

namespace quorvel::shell::permissions {
namespace {

// A permission of the window's set: the commands of one plug-in that it allows.
struct Permission {
  std::string_view id;
  std::string_view plugin;
  // The list refers to an array it does not own; that array lasts here because kMainSet is a
  // namespace-scope object. A Permission returned from a function would be left with a dangling
  // list.
  std::initializer_list<std::string_view> commands;
};

// The permission set of the window "main": the default sets of the built-in plug-ins, plus the
// open dialog and two of the permissions that allow the message dialog (both allow only
// "message"; the command then holds two identical grants). No save dialog, no opener, no
// denying permission.
const Permission kMainSet[] = {
    {"core:app:default",
     "app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"core:event:default", "event", {"emit", "emit_to", "listen", "unlisten"}},
    {"core:image:default", "image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"core:menu:default",
     "menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"core:path:default",
     "path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory", "resolve_external_bin"}},
    {"core:resources:default", "resources", {"close"}},
    {"core:tray:default",
     "tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
      "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
      "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible", "show_menu"}},
    {"core:webview:default",
     "webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"core:window:default",
     "window",
     {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"}},
    {"dialog:allow-open", "dialog", {"open"}},
    {"dialog:allow-message", "dialog", {"message"}},
    {"dialog:allow-ask", "dialog", {"message"}},
};

constexpr std::string_view kMainWindow = "main";

Table build_table() {
  Table t;
  for (const Permission& p : kMainSet) {
    for (std::string_view cmd : p.commands) {
      // The key must have the exact form that permits() is asked for: plugin "event" and command
      // "listen" give "plugin:event|listen".
      std::string id = "plugin:";
      id.append(p.plugin).append("|").append(cmd);
      // The first use of a key creates its vector and later ones append, so
      // "plugin:dialog|message" ends with two grants.
      t.allowed[id].push_back(Grant{true, {std::string(kMainWindow)}, {}});
    }
  }
  return t;
}

// One matching pattern in one local grant is enough; an empty grant list, or a grant without
// window patterns, matches nothing.
bool any_grant_matches(const std::vector<Grant>& grants, std::string_view window) {
  for (const Grant& g : grants) {
    if (!g.local) continue;
    for (const std::string& pattern : g.windows)
      if (glob_match(pattern, window)) return true;
  }
  return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing; its place and the text position are kept for a retry.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes after it. With
      // "ma*n" on "main", 'n' fails against 'i', the star takes the 'i', and 'n' then matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Leftover pattern other than stars means failure: "main*" accepts "main", "main?" does not.
  return p == pattern.size();
}

bool Table::permits(std::string_view command, std::string_view window) const {
  // A matching denial wins over any grant; one for another window leaves the decision to the
  // allowed map.
  if (auto d = denied.find(command); d != denied.end() && any_grant_matches(d->second, window))
    return false;
  auto a = allowed.find(command);
  return a != allowed.end() && any_grant_matches(a->second, window);
}

// Counts grants, not commands: a command granted twice adds two.
std::size_t Table::grant_count() const {
  std::size_t n = 0;
  for (const auto& [id, grants] : allowed) n += grants.size();
  return n;
}

const Table& page_table() {
  // Built on the first call; the language makes that initialisation safe when threads arrive
  // together.
  static const Table table = build_table();
  return table;
}

// Tests the prefix only, so an unknown plug-in command also counts as one and is then refused by
// the table.
bool is_plugin_command(std::string_view command) { return command.starts_with("plugin:"); }

std::string refusal(std::string_view command) {
  std::string s(command);
  s += " not allowed in this window";
  return s;
}

}  // namespace quorvel::shell::permissions
