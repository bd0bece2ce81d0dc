#include "shell/shell.hpp"

#include <libsoup/soup.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "app/config.hpp"
#include "error/app_error.hpp"
#include "platform/keychain.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"

namespace quorvel::shell {
namespace {

gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

#ifdef QUORVEL_TEST_BUILD
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}
#endif

}  // namespace

void on_main_thread(std::function<void()> f) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_function,
                             new std::function<void()>(std::move(f)), delete_function);
}

Shell::Shell()
    // The URL opener and the dialogs need no set-up of their own; the keychain is the desktop's
    // Secret Service.
    : keychain_(platform::system_keychain()) {
#ifdef QUORVEL_TEST_BUILD
  // The test builds' call log: every page call's name on standard error. The user's build
  // reads no variable of its own.
  log_commands_ = env_set("QUORVEL_LOG_COMMANDS");
#endif
}

Shell::~Shell() {
  if (release_timer_) g_source_remove(release_timer_);
  if (bus_) g_object_unref(bus_);
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void Shell::open_url(const std::string& url) {
  try {
    platform::open_url(url);
  } catch (const std::exception& e) {
    throw AppError::msg(e.what());
  }
}

void Shell::focus_main_window() {
  on_main_thread([this] {
    if (window_) gtk_window_present(GTK_WINDOW(window_));
  });
}

std::optional<std::filesystem::path> Shell::config_dir() {
  return platform::config_dir(config::kIdentifier);
}

platform::Keychain& Shell::keychain() { return *keychain_; }

namespace {

void respond(WebKitURISchemeRequest* request, std::string body, std::string_view type,
             SoupMessageHeaders* headers) {
  auto* text = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, text);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The headers given replace the response's own: the media type goes among them as well, or
  // the page's fetches would see none.
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void not_found(WebKitURISchemeRequest* request, const char* path) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the page", path);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

void Shell::serve(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view p = path ? path : "";
  if (p == kBatchPath) {
    std::optional<std::string> events = shell->take_batch(request);
    if (!events) return not_found(request, path);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    return respond(request, std::move(*events), "application/json; charset=utf-8", headers);
  }
  const Asset* asset = find_asset(p);
  std::optional<std::string> body = asset ? decompress(*asset) : std::nullopt;
  if (!body) return not_found(request, path ? path : "");
  std::string_view type = media_type(asset->path);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (type == "text/html")
    soup_message_headers_append(headers, "Content-Security-Policy",
                                shell->context_->served_csp.c_str());
  respond(request, std::move(*body), type, headers);
}

void Shell::create_window() {
  const WindowConfig& w = context_->window;

  // The page keeps nothing between runs (no cookies, storage or cached documents of its own), so
  // the context keeps no website data on disk: the network process then opens no HSTS database
  // and no disk cache.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  // One page from our own scheme and no browsing: no memory or back-forward caches.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The page's own scheme, registered secure (the page gets a secure context) and CORS-enabled
  // (module scripts load with CORS); nothing of the local disk is reachable through it.
  webkit_web_context_register_uri_scheme(web, kScheme, &Shell::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::quorvel",
                   G_CALLBACK(&Shell::on_message), this);
  install_bridge(content);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The page is plain documents and a DOM-rendered terminal: accelerated compositing buys it
  // nothing and costs the web process some 75 MB (GL buffers and the compositor's layers).
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // With the call log on, the page's console goes to standard output as well.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, log_commands_);
  // Developer tools as the shell has them by default: in debug builds, not in release builds.
#ifndef NDEBUG
  gboolean devtools = TRUE;
#else
  gboolean devtools = FALSE;
#endif
#ifdef QUORVEL_TEST_BUILD
  if (std::getenv("QUORVEL_DEVTOOLS")) devtools = env_set("QUORVEL_DEVTOOLS");
#endif
  webkit_settings_set_enable_developer_extras(settings, devtools);

#ifdef QUORVEL_AUTOMATION
  // Only a view made for automation can be handed to a WebDriver session.
  constexpr gboolean automated = TRUE;
#else
  constexpr gboolean automated = FALSE;
#endif
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                       "user-content-manager", content, "settings", settings,
                                       "is-controlled-by-automation", automated, nullptr));
  drop_stale_tooltips(content);
#ifdef QUORVEL_AUTOMATION
  accept_automation(web);
#endif
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);
  guard_navigation();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window_), w.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);

  auto png = context_->window_icon_png;
  if (!png.empty()) {
    GInputStream* in = g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr);
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
    g_object_unref(in);
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Closing the window ends the process; nothing of the core runs on the way out.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     gtk_main_quit();
                     return TRUE;
                   }),
                   nullptr);
  // Zoom shortcuts stay off: the view binds no zoom keys of its own, and the shell adds none.
  if (w.drag_drop) accept_drops();
  limit_context_menu();

  if (log_commands_)
    g_signal_connect(
        view_, "load-failed",
        G_CALLBACK(
            +[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
              std::fprintf(stderr, "quorvel: loading %s failed: %s\n", uri, error->message);
              return FALSE;
            }),
        nullptr);
  // A new document starts with no listeners; the old page's go with it.
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* s = static_cast<Shell*>(self);
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     s->listeners_.clear();
                     s->listener_counts_.clear();
                     s->release_undelivered();
                   }),
                   this);
  std::string url = std::string(kOrigin) + "/" + w.url;
  webkit_web_view_load_uri(view_, url.c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

std::string Shell::run(const AppContext& context) {
  context_ = &context;
  // The window's class (WM_CLASS, and the app id on Wayland) is the application identifier, so
  // that desktops match the window to the installed desktop entry and its icon.
  g_set_prgname(context.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::string("cannot open display ") + (display ? display : "(none)");
  }
  // Set after initialisation, which otherwise derives a capitalised class from the name.
  gdk_set_program_class(context.identifier.c_str());
  follow_appearance();
  choose_input_method();
  create_window();
  gtk_main();
  return {};
}

}  // namespace quorvel::shell
