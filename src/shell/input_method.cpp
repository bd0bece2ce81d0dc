// The input method on X11. GTK picks its XIM module for Chinese, Japanese, Korean and Thai
// locales (and wherever GTK_IM_MODULE says "xim"). With no XIM server to talk to, Xlib falls
// back to its own input method, and once a text field or the terminal takes the focus the web
// view's frames stop reaching the screen: the page goes on working, but the window is drawn
// again only when it is resized. With a server (fcitx, ibus, uim) XIM draws as usual, so it is
// replaced by GTK's simple input context only when no server answers.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace quorvel::shell {

namespace {

constexpr const char* kSimple = "gtk-im-context-simple";

// The server that XMODIFIERS names ("@im=NAME"); empty when it names none.
std::string named_server() {
  const char* modifiers = g_getenv("XMODIFIERS");
  if (!modifiers) return {};
  std::string_view m(modifiers);
  auto at = m.find("@im=");
  if (at == std::string_view::npos) return {};
  m.remove_prefix(at + 4);
  m = m.substr(0, m.find('@'));
  // Xlib's own input method, not a server.
  if (m == "none" || m == "local") return {};
  return std::string(m);
}

// A running server owns the selection "@server=NAME" on the display.
bool server_answers(Display* display, const std::string& name) {
  if (name.empty()) return false;
  Atom selection = XInternAtom(display, ("@server=" + name).c_str(), True);
  return selection != None && XGetSelectionOwner(display, selection) != None;
}

}  // namespace

void Shell::choose_input_method() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  // The module GTK would give a text field, as it chooses it for every input context. The
  // choice is made when the context is first used; a context without a window opens no XIM.
  GtkIMContext* probe = gtk_im_multicontext_new();
  gtk_im_context_reset(probe);
  const char* chosen = gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(probe));
  bool xim = chosen && std::strcmp(chosen, "xim") == 0;
  g_object_unref(probe);
  if (!xim || server_answers(GDK_DISPLAY_XDISPLAY(display), named_server())) return;
  // The variable outranks the setting; the setting is the one a desktop's own choice uses.
  if (g_getenv("GTK_IM_MODULE"))
    g_setenv("GTK_IM_MODULE", kSimple, TRUE);
  else
    g_object_set(gtk_settings_get_default(), "gtk-im-module", kSimple, nullptr);
  std::fprintf(stderr, "quorvel: no XIM server answers: typing goes through GTK's simple input context\n");
}

}  // namespace quorvel::shell
