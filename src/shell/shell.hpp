// The desktop front end: one GTK window with the page in a WebKit view, the bridge between the
// page and the core's command table, the core's events into the page, native dialogs and file
// drops.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/host.hpp"
#include "shell/context.hpp"
#include "util/after_burst.hpp"
#include "util/fair_queue.hpp"

namespace quorvel {
class App;
}

namespace quorvel::shell {

// Hands the memory that the C library holds free in its arenas back to the system.
void release_free_memory();

// A page call's answer: {"ok": result} or {"err": text}.
struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;
  static Answer err(std::string text) { return {false, nlohmann::ordered_json(std::move(text))}; }
};

// The page's own scheme and origin.
inline constexpr const char* kScheme = "quorvel";
inline constexpr const char* kOrigin = "quorvel://localhost";
// Where the page fetches each batch of events, once, naming the batch in the header below. The
// address is the same for every batch: the engine keeps each address a document has loaded
// from for as long as the document lives, so a name in the address grew the web process by
// every batch.
inline constexpr const char* kBatchPath = "/.events";
inline constexpr const char* kBatchHeader = "Quorvel-Batch";

// Whether `uri` is a page of our own origin.
bool is_own_page(std::string_view uri);

class Shell final : public Host {
 public:
  Shell();
  ~Shell() override;

  // The state every command receives.
  void manage(App& app) { app_ = &app; }
  // Opens the window and runs the main loop on this thread until the window closes. Returns
  // nothing then, or the reason why the shell could not start.
  std::string run(const AppContext& context);

  // Host: callable from any thread.
  void emit(std::string_view event, nlohmann::ordered_json payload) override;
  void emit_output(std::string_view event, nlohmann::ordered_json payload,
                   std::function<void()> taken) override;
  void open_url(const std::string& url) override;
  void focus_main_window() override;
  std::optional<std::filesystem::path> config_dir() override;
  platform::Keychain& keychain() override;

  const AppContext& context() const { return *context_; }
  WebKitWebView* view() const { return view_; }

 private:
  struct Call;  // one pending page call

  // Window and page (shell.cpp).
  void create_window();
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  // The bridge's scripts and handler, the navigation policy (guard.cpp).
  void install_bridge(WebKitUserContentManager* content);
  void guard_navigation();
  // Bridge (bridge.cpp).
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(std::string cmd, nlohmann::json args, std::shared_ptr<Call> call);
  void plugin_command(const std::string& cmd, const nlohmann::json& args,
                      std::shared_ptr<Call> call);
  void finish(Call& call, Answer answer);  // main thread
  void drain_events();                     // main thread
  static gboolean on_drain_idle(gpointer self);
  // Output that the page has not confirmed yet (main thread).
  void deliver(std::string events, std::vector<std::function<void()>> taken);
  static void on_delivered(GObject* view, GAsyncResult* result, gpointer call);
  void release_undelivered();
  // The events of the batch its request names, once, to our own page only.
  std::optional<std::string> take_batch(WebKitURISchemeRequest* request);
  // Dialogs (dialogs.cpp).
  void open_dialog(const nlohmann::json& args, std::shared_ptr<Call> call);
  void message_dialog(const nlohmann::json& args, std::shared_ptr<Call> call);
  // File drops (drops.cpp).
  void accept_drops();
  // The view's context menu: editing entries only (context_menu.cpp).
  void limit_context_menu();
  // The view's tooltip goes when its element goes (tooltips.cpp); once the view is made.
  void drop_stale_tooltips(WebKitUserContentManager* content);
  // Light and dark appearance (appearance.cpp).
  void follow_appearance();
  // GTK's simple input context in place of XIM, under which the window stops drawing.
  void choose_input_method();
#ifdef QUORVEL_AUTOMATION
  // WebDriver sessions for the view, test builds only (automation.cpp).
  void accept_automation(WebKitWebContext* web);
  // A dialog's answer preset by the test, if there is one.
  std::optional<nlohmann::ordered_json> preset_answer(std::string_view kind,
                                                      const nlohmann::json& args);
#endif

  App* app_ = nullptr;
  const AppContext* context_ = nullptr;
  std::unique_ptr<platform::Keychain> keychain_;
  bool log_commands_ = false;

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;

  // Listeners by event name (main thread only).
  std::unordered_map<std::string, std::uint32_t> listener_counts_;
  std::unordered_map<std::uint32_t, std::string> listeners_;
  std::uint32_t next_listener_ = 0;

  // Events waiting for the main thread, in the order of event_source; output carries what to
  // run once taken.
  struct Pending {
    std::string name;
    nlohmann::ordered_json payload;
    std::function<void()> taken;
  };
  std::mutex events_mutex_;
  FairQueue<Pending> events_;
  bool drain_scheduled_ = false;
  // Batches handed to the page and not yet confirmed, by number (main thread only).
  std::unordered_map<std::uint64_t, std::vector<std::function<void()>>> undelivered_;
  std::uint64_t next_batch_ = 0;
  // The events of those batches until the page fetches them, by the batch's name.
  std::unordered_map<std::string, std::string> unfetched_;
  // Gives the memory that a flood of output left free back to the system once it is over
  // (main thread only; polled while the timer runs).
  AfterBurst after_burst_{release_free_memory};
  guint release_timer_ = 0;
  static gboolean on_release_timer(gpointer self);

  // Drag state (main thread only).
  struct Drag {
    bool inside = false;   // a file drag is over the window
    bool entered = false;  // "drag-enter" went out
    bool dropping = false;
    bool leave_pending = false;
    double x = 0, y = 0;
  } drag_;

  GDBusConnection* bus_ = nullptr;
};

// Runs `f` on the main thread (at once when already there).
void on_main_thread(std::function<void()> f);

}  // namespace quorvel::shell
