// The view shows an element's title as its tooltip while the pointer rests on the element, and
// takes it down when the pointer moves, is pressed or a key is pressed. An element can also go
// while the pointer stays still (a tab that closes, a view that is left, a click that came
// through the automation session rather than the pointer): the engine then keeps the tooltip
// until the next motion. A script of the shell's own watches the titled element under the
// pointer and tells the shell when it leaves the document or stops being drawn; the shell then
// takes the view's tooltip down.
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

void on_gone(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  GtkWidget* view = GTK_WIDGET(static_cast<Shell*>(self)->view());
  if (!view) return;
  // The engine gives the view a tooltip again when the pointer next comes to a titled element.
  gtk_widget_set_has_tooltip(view, FALSE);
  gtk_widget_trigger_tooltip_query(view);
}

}  // namespace

void Shell::drop_stale_tooltips(WebKitUserContentManager* content) {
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
