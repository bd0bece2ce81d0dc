// The view shows an element's title as its tooltip while the pointer rests on the element, and
// takes it down when the pointer moves, is pressed or a key is pressed. An element can also go
// while the pointer stays still (a tab that closes, a view that is left, a click that came
// through the automation session rather than the pointer): the engine then keeps the tooltip
// until the next motion. A script of the shell's own watches the titled element under the
// pointer and tells the shell when it leaves the document or stops being drawn; the shell then
// takes the view's tooltip down and keeps it down until the pointer moves. The engine's own
// tooltip state is left as it is: the element that comes under the pointer next may carry the
// same title (the next tab's close button), and the engine, which sees no change of title,
// would never offer it again.
#include "shell/shell.hpp"

namespace quorvel::shell {
namespace {

constexpr const char* kWorld = "quorvel-tooltips";
constexpr const char* kHandler = "tooltipGone";

constexpr const char* kWatch = R"js((() => {
  const gone = window.webkit.messageHandlers.tooltipGone;
  // The element whose title is the tooltip: the nearest titled one under the pointer. The
  // document is watched only while there is one.
  let titled = null;
  const watch = new MutationObserver(() => {
    if (titled && (!titled.isConnected || !titled.checkVisibility())) {
      follow(null);
      gone.postMessage(null);
    }
  });
  const follow = (element) => {
    titled = element;
    if (!titled) watch.disconnect();
    else watch.observe(document, {childList: true, subtree: true, attributes: true,
                                  attributeFilter: ["style", "class", "hidden"]});
  };
  document.addEventListener("mouseover", (e) => {
    follow(e.target instanceof Element ? e.target.closest("[title]") : null);
  }, true);
  document.addEventListener("mouseout", (e) => {
    if (!e.relatedTarget) follow(null);
  }, true);
})();)js";

const char* const kOwnPages[] = {"quorvel://localhost/*", nullptr};

// Set when the titled element has gone; cleared by the pointer's next motion over the view.
constexpr const char* kStale = "quorvel-tooltip-stale";

bool stale(GtkWidget* view) { return g_object_get_data(G_OBJECT(view), kStale) != nullptr; }

void on_gone(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  GtkWidget* view = GTK_WIDGET(static_cast<Shell*>(self)->view());
  if (!view) return;
  g_object_set_data(G_OBJECT(view), kStale, GINT_TO_POINTER(1));
  gtk_widget_trigger_tooltip_query(view);  // asks query-tooltip below, which says "none"
}

// Runs before the engine's own answer: while the tooltip is stale there is none to show.
gboolean on_query_tooltip(GtkWidget* view, gint, gint, gboolean, GtkTooltip*, gpointer) {
  if (!stale(view)) return FALSE;
  g_signal_stop_emission_by_name(view, "query-tooltip");
  return FALSE;
}

gboolean on_motion(GtkWidget* view, GdkEventMotion*, gpointer) {
  if (stale(view)) g_object_set_data(G_OBJECT(view), kStale, nullptr);
  return FALSE;  // the engine gets the motion as always
}

}  // namespace

void Shell::drop_stale_tooltips(WebKitUserContentManager* content) {
  GtkWidget* view = GTK_WIDGET(view_);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kHandler, kWorld);
  g_signal_connect(content, (std::string("script-message-received::") + kHandler).c_str(),
                   G_CALLBACK(on_gone), this);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kWatch, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kWorld, kOwnPages, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace quorvel::shell
