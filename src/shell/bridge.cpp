// Page ↔ core. The page posts {cmd, args} to the message handler "quorvel" and always gets a
// resolved JSON text back: {"ok": result} or {"err": text}. Events reach the page as the DOM
// event "quorvel-event" with detail {event, payload}.
#include <glib.h>
#include <openssl/rand.h>

#include <cstdio>
#include <functional>

#include "app/dispatch.hpp"
#include "shell/permissions.hpp"
#include "shell/shell.hpp"
#include "util/event_text.hpp"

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
    } else if (cmd == "plugin:window|title") {
      const char* title = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
      finish(*call, {true, ojson(title ? std::string(title) : context_->window.title)});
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

void Shell::emit(std::string_view event, ojson payload) { emit_output(event, std::move(payload), {}); }

void Shell::emit_output(std::string_view event, ojson payload, std::function<void()> taken) {
  {
    const std::int64_t source = event_source(event, payload);
    const std::size_t bytes = event_bytes(payload);
    std::lock_guard lk(events_mutex_);
    events_.push(source, bytes, {std::string(event), std::move(payload), std::move(taken)});
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
  }
  // Below redraw, so that a flood of terminal output never starves painting; what is queued by
  // then goes into calls of about kEventBatchBytes each, taken fairly from the terminals.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Shell::on_drain_idle, this, nullptr);
}

gboolean Shell::on_drain_idle(gpointer self) {
  static_cast<Shell*>(self)->drain_events();
  return G_SOURCE_REMOVE;
}

void Shell::drain_events() {
  std::vector<Pending> batch;
  bool more = false;
  {
    std::lock_guard lk(events_mutex_);
    batch = events_.take(kEventBatchBytes);
    more = !events_.empty();
    drain_scheduled_ = more;
  }
  if (more)  // the rest in the next call, which may then start with what came meanwhile
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Shell::on_drain_idle, this, nullptr);
  std::vector<std::function<void()>> taken;
  std::size_t bytes = 0;
  for (const auto& e : batch) bytes += event_bytes(e.payload);
  EventText text;
  text.reserve(batch.size(), bytes);
  for (auto& e : batch) {
    if (!view_ || !listener_counts_.contains(e.name)) {
      if (e.taken) e.taken();  // nobody listens: dropped
      continue;
    }
    if (e.taken) taken.push_back(std::move(e.taken));
    text.add(e.name, e.payload);
    e.payload = nullptr;  // its text is in the batch now
  }
  if (text.empty()) return;
  deliver(std::move(text).finish(), std::move(taken));
  if (bytes > 0) {
    after_burst_.output(bytes);
    if (release_timer_ == 0) release_timer_ = g_timeout_add(250, &Shell::on_release_timer, this);
  }
}

gboolean Shell::on_release_timer(gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  bool queued;
  {
    std::lock_guard lk(self->events_mutex_);
    queued = self->drain_scheduled_;
  }
  if (queued || !self->undelivered_.empty()) return G_SOURCE_CONTINUE;  // still flowing
  if (self->after_burst_.poll()) return G_SOURCE_CONTINUE;
  self->release_timer_ = 0;
  return G_SOURCE_REMOVE;
}

namespace {
// One call into the page, until it completes.
struct OutputBatch {
  Shell* shell;
  std::uint64_t id;
  std::string name;  // under which the page fetches the events
};

// A name no other content can guess: the batch's number and 128 random bits.
std::string batch_name(std::uint64_t id) {
  unsigned char bits[16];
  if (RAND_bytes(bits, sizeof bits) != 1) throw std::runtime_error("no random bytes");
  std::string name = std::to_string(id) + '-';
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bits) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}
}  // namespace

// The script is a short call that fetches the events from our own scheme and dispatches them at
// once, in the order of the calls. The page's handlers may hand a promise to `wait` (terminal
// output: resolved once the emulator has parsed it); the call completes when all of them have
// settled. Carried as the script itself, every batch was compiled and its text stayed behind in
// the web process; carried as an argument, it was turned into a script value in this process
// first, and those values stayed behind here.
void Shell::deliver(std::string events, std::vector<std::function<void()>> taken) {
  auto* batch = new OutputBatch{this, ++next_batch_, batch_name(next_batch_)};
  unfetched_.emplace(batch->name, std::move(events));
  std::string script = "var x=new XMLHttpRequest();x.open(\"GET\",\"";
  script += kOrigin;
  script += kBatchPath;
  script += "\",false);x.setRequestHeader(\"";
  script += kBatchHeader;
  script += "\",\"";
  script += batch->name;
  script += "\");x.send();"
      "var q=JSON.parse(x.responseText);var w=[];var wait=function(p){w.push(p);};"
      "for(var i=0;i<q.length;i+=2)window.dispatchEvent(new CustomEvent(\"quorvel-event\","
      "{detail:{event:q[i],payload:q[i+1],wait:wait}}));"
      "return Promise.allSettled(w).then(function(){return null;});";
  if (!taken.empty()) undelivered_.emplace(batch->id, std::move(taken));
  webkit_web_view_call_async_javascript_function(view_, script.data(), static_cast<gssize>(script.size()),
                                                 nullptr, nullptr, nullptr, nullptr,
                                                 &Shell::on_delivered, batch);
}

void Shell::on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<OutputBatch> batch(static_cast<OutputBatch*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);  // failed or dropped with its page: taken all the same
  batch->shell->unfetched_.erase(batch->name);  // never fetched: gone with the call
  auto& undelivered = batch->shell->undelivered_;
  auto it = undelivered.find(batch->id);
  if (it == undelivered.end()) return;
  std::vector<std::function<void()>> taken = std::move(it->second);
  undelivered.erase(it);
  for (auto& t : taken) t();
}

std::optional<std::string> Shell::take_batch(WebKitURISchemeRequest* request) {
  // Only our own view, and no other origin's content in it: a fetch from another origin says so.
  if (webkit_uri_scheme_request_get_web_view(request) != view_) return std::nullopt;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return std::nullopt;
  const char* origin = soup_message_headers_get_one(headers, "Origin");
  if (origin && std::string_view(origin) != kOrigin) return std::nullopt;
  const char* name = soup_message_headers_get_one(headers, kBatchHeader);
  if (!name) return std::nullopt;
  auto it = unfetched_.find(name);
  if (it == unfetched_.end()) return std::nullopt;
  std::string events = std::move(it->second);
  unfetched_.erase(it);
  return events;
}

// A new document starts without the old page's handlers: what went to it is gone.
void Shell::release_undelivered() {
  auto undelivered = std::move(undelivered_);
  undelivered_.clear();
  for (auto& [id, taken] : undelivered)
    for (auto& t : taken) t();
  unfetched_.clear();
}

}  // namespace quorvel::shell
