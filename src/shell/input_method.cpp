// The input method on X11. GTK picks its XIM module for Chinese, Japanese, Korean and Thai
// locales (and wherever GTK_IM_MODULE says "xim"). Under XIM the web view's frames stop reaching
// the screen: without an XIM server as soon as a text field or the terminal takes the focus,
// with one (uim's XIM bridge) as soon as a key has gone through it. The page goes on working,
// but the window is drawn again only when it is resized. So XIM gives way to GTK's simple input
// context; input methods with GTK modules of their own (ibus, fcitx) are left as they are.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "shell/shell.hpp"

namespace quorvel::shell {

namespace {
constexpr const char* kSimple = "gtk-im-context-simple";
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
  if (!xim) return;
  // The variable outranks the setting; the setting is the one a desktop's own choice uses.
  if (g_getenv("GTK_IM_MODULE"))
    g_setenv("GTK_IM_MODULE", kSimple, TRUE);
  else
    g_object_set(gtk_settings_get_default(), "gtk-im-module", kSimple, nullptr);
  std::fprintf(stderr, "quorvel: XIM stops the window drawing: typing goes through GTK's simple input context\n");
}

}  // namespace quorvel::shell
