// The web view's own context menu. The page brings its own menu in the terminal and suppresses
// the view's menu elsewhere, except in text fields; whatever still reaches the view keeps only
// the editing entries, so it never offers to reload or navigate (a reload would drop every
// terminal tab while the shells go on running).
#include "shell/shell.hpp"

namespace quorvel::shell {
namespace {

bool editing(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    if (!editing(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  // With nothing but separators left, no menu shows.
  bool only_separators = true;
  for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next)
    if (!webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(i->data))) only_separators = false;
  return only_separators ? TRUE : FALSE;  // TRUE: no menu at all
}

}  // namespace

void Shell::limit_context_menu() {
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  // The terminal's own menu pastes through the editing command, which needs this; the view
  // shows nothing but the application's own page.
  webkit_settings_set_javascript_can_access_clipboard(webkit_web_view_get_settings(view_), TRUE);
}

}  // namespace quorvel::shell
