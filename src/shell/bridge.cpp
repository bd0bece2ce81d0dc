// Page ↔ core. The page posts {cmd, args} to the message handler "quorvel" and always gets a
// resolved JSON text back: {"ok": result} or {"err": text}. Events reach the page as the DOM
// event "quorvel-event" with detail {event, payload}.
#include <glib.h>

#include <cstdio>
#include <functional>

#include "app/dispatch.hpp"
#include "shell/permissions.hpp"
#include "shell/shell.hpp"

namespace quorvel::shell {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// A page call until its answer: the reply handle and the script context of the message, in
// which the answer's value is made.
struct Shell::Call {
  Call(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~Call() {
    if (reply) webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

namespace {

std::string dump(const ojson& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

gboolean Shell::on_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  auto call = std::make_shared<Call>(reply, jsc_value_get_context(value));
  // {origin, message}: the sending frame's origin as the bridge's own script read it (guard.cpp).
  char* text = jsc_value_to_json(value, 0);
  json envelope = text ? json::parse(text, nullptr, false) : json();
  g_free(text);
  json message = envelope.is_object() && envelope.contains("message") ? envelope["message"] : json();
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    self->finish(*call, Answer::err("a page call needs {cmd, args}"));
    return TRUE;
  }
  std::string cmd = message["cmd"].get<std::string>();
  // Content of any other origin would have to pass the table, which grants it nothing.
  auto origin = envelope.find("origin");
  if (origin == envelope.end() || !origin->is_string() || *origin != kOrigin) {
    if (self->log_commands_)
      std::fprintf(stderr, "quorvel: refused %s from %s\n", cmd.c_str(),
                   origin != envelope.end() ? origin->dump().c_str() : "nowhere");
    self->finish(*call, Answer::err(permissions::refusal(cmd)));
    return TRUE;
  }
  json args = message.contains("args") ? message["args"] : json::object();
  self->handle(std::move(cmd), std::move(args), std::move(call));
  return TRUE;
}

void Shell::handle(std::string cmd, json args, std::shared_ptr<Call> call) {
  if (log_commands_) std::fprintf(stderr, "quorvel: command %s\n", cmd.c_str());
  if (permissions::is_plugin_command(cmd)) {
    if (!context_->permissions->permits(cmd, context_->window.label)) {
      finish(*call, Answer::err(permissions::refusal(cmd)));
      return;
    }
    plugin_command(cmd, args, std::move(call));
    return;
  }
  // Called here, on the main thread, in the order the page made its calls. The answer may come
  // from any thread; the call (and its script context) is only touched and released on the
  // main thread, so the worker side holds it by a plain pointer that the main side takes over.
  auto* pending = new std::shared_ptr<Call>(call);
  bool known = dispatch(*app_, *this, cmd, std::move(args), [this, pending](Outcome out) {
    auto result = std::make_shared<Outcome>(std::move(out));
    on_main_thread([this, pending, result] {
      std::unique_ptr<std::shared_ptr<Call>> owned(pending);
      finish(**owned, {result->ok, std::move(result->value)});
    });
  });
  if (!known) {
    delete pending;
    finish(*call, Answer::err(command_not_found(cmd)));
  }
}

void Shell::finish(Call& call, Answer answer) {
  if (!call.reply) return;
  ojson wrapped;
  wrapped[answer.ok ? "ok" : "err"] = std::move(answer.value);
  std::string text = dump(wrapped);
  JSCValue* value = jsc_value_new_string(call.js, text.c_str());
  webkit_script_message_reply_return_value(call.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(call.reply);
  call.reply = nullptr;
}

namespace {

// The page's arguments for the shell's own commands.
std::optional<std::string> string_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
  return it->get<std::string>();
}

}  // namespace

void Shell::plugin_command(const std::string& cmd, const json& args, std::shared_ptr<Call> call) {
  if (!args.is_object()) {
    finish(*call, Answer::err("invalid args for " + cmd + ": expected an object"));
    return;
  }
  try {
    if (cmd == "plugin:event|listen") {
      auto event = string_arg(args, "event");
      if (!event) throw std::invalid_argument("missing event");
      std::uint32_t id = ++next_listener_;
      listeners_.emplace(id, *event);
      ++listener_counts_[*event];
      finish(*call, {true, ojson(id)});
    } else if (cmd == "plugin:event|unlisten") {
      auto it = args.find("id");
      if (it != args.end() && it->is_number_unsigned()) {
        auto l = listeners_.find(it->get<std::uint32_t>());
        auto event = string_arg(args, "event");
        if (l != listeners_.end() && (!event || *event == l->second)) {
          if (--listener_counts_[l->second] == 0) listener_counts_.erase(l->second);
          listeners_.erase(l);
        }
      }
      finish(*call, {true, ojson()});
    } else if (cmd == "plugin:dialog|open") {
      open_dialog(args, std::move(call));
    } else if (cmd == "plugin:dialog|message") {
      message_dialog(args, std::move(call));
    } else {
      finish(*call, Answer::err(cmd + " is not supported by this application"));
    }
  } catch (const std::exception& e) {
    if (call->reply) finish(*call, Answer::err("invalid args for " + cmd + ": " + e.what()));
  }
}

void Shell::emit(std::string_view event, ojson payload) {
  {
    std::lock_guard lk(events_mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
  }
  // Below redraw, so that a flood of terminal output never starves painting; everything
  // queued by then goes into one evaluation.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer self) -> gboolean {
        static_cast<Shell*>(self)->drain_events();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void Shell::drain_events() {
  std::vector<std::pair<std::string, ojson>> batch;
  {
    std::lock_guard lk(events_mutex_);
    batch.swap(events_);
    drain_scheduled_ = false;
  }
  if (!view_) return;
  std::string script;
  for (auto& [name, payload] : batch) {
    if (!listener_counts_.contains(name)) continue;
    script += script.empty() ? "[" : ",";
    script += dump(ojson(name));
    script += ',';
    script += dump(payload);
  }
  if (script.empty()) return;
  script.insert(0,
                "(function(q){for(var i=0;i<q.length;i+=2)window.dispatchEvent(new "
                "CustomEvent(\"quorvel-event\",{detail:{event:q[i],payload:q[i+1]}}));})(");
  script += "]);";
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quorvel::shell
