// File drops. The shell, not the web view, takes drags of text/uri-list: the page gets
// "drag-enter" {paths, position}, "drag-over" {position}, "drag-drop" {paths, position} and
// "drag-leave" null, with local paths, through the ordinary event path.
#include "shell/shell.hpp"

namespace quorvel::shell {

using ojson = nlohmann::ordered_json;

namespace {

ojson position(double x, double y) { return ojson{{"x", x}, {"y", y}}; }

std::vector<std::string> local_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  return paths;
}

// The drag's file-list target, with (x, y) moved from the window into the view's coordinates;
// GDK_NONE when the drag carries no file list.
GdkAtom file_target(GtkWidget* window, GtkWidget* view, GdkDragContext* ctx, gint& x, gint& y) {
  GdkAtom target = gtk_drag_dest_find_target(window, ctx, nullptr);
  if (target != GDK_NONE) gtk_widget_translate_coordinates(window, view, x, y, &x, &y);
  return target;
}

}  // namespace

void Shell::accept_drops() {
  // Drops go to the window instead of the view, which would hand them to the page as a file:
  // navigation or as DOM drag events.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_dest_set(window_, GtkDestDefaults(0), kTargets, 1, GDK_ACTION_COPY);

  g_signal_connect(window_, "drag-motion",
                   G_CALLBACK((+[](GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time,
                                   gpointer self) -> gboolean {
                     auto* s = static_cast<Shell*>(self);
                     GdkAtom target = file_target(w, GTK_WIDGET(s->view_), ctx, x, y);
                     if (target == GDK_NONE) return FALSE;
                     double vx = x, vy = y;
                     s->drag_.leave_pending = false;
                     s->drag_.x = vx;
                     s->drag_.y = vy;
                     if (!s->drag_.inside) {
                       s->drag_.inside = true;
                       s->drag_.entered = false;
                       gtk_drag_get_data(w, ctx, target, time);  // → drag-enter with the paths
                     } else if (s->drag_.entered) {
                       s->emit("drag-over", ojson{{"position", position(vx, vy)}});
                     }
                     gdk_drag_status(ctx, GDK_ACTION_COPY, time);
                     return TRUE;
                   })),
                   this);

  // GTK sends a leave before every drop too: report it only when no drop follows.
  g_signal_connect(window_, "drag-leave",
                   G_CALLBACK((+[](GtkWidget*, GdkDragContext*, guint, gpointer self) {
                     auto* s = static_cast<Shell*>(self);
                     if (!s->drag_.inside || s->drag_.leave_pending) return;
                     s->drag_.leave_pending = true;
                     g_idle_add(
                         [](gpointer self) -> gboolean {
                           auto* s = static_cast<Shell*>(self);
                           if (s->drag_.leave_pending) {
                             bool entered = s->drag_.entered;
                             s->drag_ = {};
                             if (entered) s->emit("drag-leave", nullptr);
                           }
                           return G_SOURCE_REMOVE;
                         },
                         s);
                   })),
                   this);

  g_signal_connect(window_, "drag-drop",
                   G_CALLBACK((+[](GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time,
                                   gpointer self) -> gboolean {
                     auto* s = static_cast<Shell*>(self);
                     GdkAtom target = file_target(w, GTK_WIDGET(s->view_), ctx, x, y);
                     if (target == GDK_NONE) return FALSE;
                     s->drag_.leave_pending = false;
                     s->drag_.dropping = true;
                     s->drag_.x = x;
                     s->drag_.y = y;
                     gtk_drag_get_data(w, ctx, target, time);  // → drag-drop with the paths
                     return TRUE;
                   })),
                   this);

  g_signal_connect(window_, "drag-data-received",
                   G_CALLBACK((+[](GtkWidget*, GdkDragContext* ctx, gint, gint,
                                   GtkSelectionData* data, guint, guint time, gpointer self) {
                     auto* s = static_cast<Shell*>(self);
                     std::vector<std::string> paths = local_paths(data);
                     ojson where = position(s->drag_.x, s->drag_.y);
                     if (s->drag_.dropping) {
                       s->drag_ = {};
                       s->emit("drag-drop", ojson{{"paths", paths}, {"position", where}});
                       gtk_drag_finish(ctx, TRUE, FALSE, time);
                     } else if (s->drag_.inside && !s->drag_.entered) {
                       s->drag_.entered = true;
                       s->emit("drag-enter", ojson{{"paths", paths}, {"position", where}});
                     }
                   })),
                   this);
}

}  // namespace quorvel::shell
