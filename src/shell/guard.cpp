// What content in the view is allowed: the view shows our own page and nothing else, opens no
// other window, and every bridge message carries the origin of the frame that sent it, taken
// by a script of our own at the moment of sending, where the page's scripts cannot reach.
#include <string_view>

#include "shell/shell.hpp"

namespace quorvel::shell {
namespace {

// The world of our own scripts: only it holds the message handler, and the page's scripts
// share no objects with it.
constexpr const char* kBridgeWorld = "quorvel-bridge";

// In the bridge world of every frame: passes the frame's calls on with the frame's own
// origin, read from this world's view of the frame when the call is made.
constexpr const char* kRelay = R"js((() => {
  const handler = window.webkit.messageHandlers.quorvel;
  const parse = JSON.parse, stringify = JSON.stringify;
  window.addEventListener("quorvel-call", (event) => {
    if (typeof event.detail !== "string") return;
    let call;
    try { call = parse(event.detail); } catch (e) { return; }
    if (call === null || typeof call !== "object") return;
    const answer = (ok, value) => window.dispatchEvent(new CustomEvent("quorvel-answer",
        { detail: stringify({ id: call.id, ok, value }) }));
    handler.postMessage({ origin: self.origin, message: call.message })
        .then((value) => answer(true, value), (error) => answer(false, String(error)));
  });
})();)js";

// In the page's world of every frame: the handler as the page knows it
// (window.webkit.messageHandlers.quorvel.postMessage, a promise of the reply), handing each
// call to the relay above.
constexpr const char* kHandler = R"js((() => {
  let next = 0;
  const waiting = new Map();
  window.addEventListener("quorvel-answer", (event) => {
    let answer;
    try { answer = JSON.parse(event.detail); } catch (e) { return; }
    const call = waiting.get(answer.id);
    if (!call) return;
    waiting.delete(answer.id);
    if (answer.ok) call.resolve(answer.value); else call.reject(answer.value);
  });
  const quorvel = {
    postMessage(message) {
      return new Promise((resolve, reject) => {
        const id = ++next;
        waiting.set(id, { resolve, reject });
        try {
          const detail = JSON.stringify({ id, message });
          window.dispatchEvent(new CustomEvent("quorvel-call", { detail }));
        } catch (e) {
          waiting.delete(id);
          reject(e);
        }
      });
    },
  };
  Object.defineProperty(window, "webkit", {
    value: Object.freeze({ messageHandlers: Object.freeze({ quorvel }) }),
  });
})();)js";

// Only documents at our own address get the scripts: content from anywhere else would find no
// trace of the bridge.
const char* const kOwnPages[] = {"quorvel://localhost/*", nullptr};

void add_script(WebKitUserContentManager* content, const char* source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               kOwnPages, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPages, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

const char* request_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Every decision is made here; none is left to the view's defaults.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  bool allow = false;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      allow = is_own_page(request_uri(webkit_navigation_action_get_request(action)));
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      allow = false;  // window.open, target=_blank: the application has one window
      break;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Shown when it is ours and the view can show it; nothing is ever downloaded.
      allow = is_own_page(request_uri(webkit_response_policy_decision_get_request(response))) &&
              webkit_response_policy_decision_is_mime_type_supported(response);
      break;
    }
    default:
      allow = false;
      break;
  }
  // Ignoring a navigation leaves the document that asked for it as it was.
  if (allow)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

bool is_own_page(std::string_view uri) {
  const std::string_view origin = kOrigin;
  return uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/';
}

void Shell::install_bridge(WebKitUserContentManager* content) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorvel",
                                                                         kBridgeWorld);
  add_script(content, kRelay, kBridgeWorld);
  add_script(content, kHandler, nullptr);
}

void Shell::guard_navigation() {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
}

}  // namespace quorvel::shell
