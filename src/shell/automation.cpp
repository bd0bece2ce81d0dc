// WebDriver automation, compiled only into the test build's executable (QUORVEL_AUTOMATION).
// WebKitWebDriver starts this executable with WEBKIT_INSPECTOR_SERVER set and asks the web
// context for an automation session; the session is handed the window's one view and never
// gets another, so it controls nothing but our own page.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/shell.hpp"

namespace quorvel::shell {
namespace {

// The name a WebDriver client asks for as "browserName".
constexpr const char* kAutomationName = "quorvel-desktop";

WebKitWebView* hand_over_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void session_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kAutomationName);
  const PackageInfo& p = shell->context().package;
  webkit_application_info_set_version(info, static_cast<guint64>(p.major),
                                      static_cast<guint64>(p.minor),
                                      static_cast<guint64>(p.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over_view), shell->view());
  // The driver's session ended (quit): so does the application.
  g_signal_connect(session, "will-close",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { gtk_main_quit(); }),
                   nullptr);
}

}  // namespace

void Shell::accept_automation(WebKitWebContext* web) {
  webkit_web_context_set_automation_allowed(web, TRUE);
  g_signal_connect(web, "automation-started", G_CALLBACK(session_started), this);
  // The driver closes its window through the view: that ends the application too.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { gtk_main_quit(); }),
                   nullptr);
}

// A WebDriver cannot reach GTK's own dialogs, so a test presets their answers: the file named by
// QUORVEL_AUTOMATION_DIALOGS holds one JSON answer per line, and each dialog takes the first
// line (an open dialog: null, a path or a list of paths; a question: true or false) and appends
// what it was asked to the same name with ".asked". Without a line the real dialog opens.
std::optional<nlohmann::ordered_json> Shell::preset_answer(std::string_view kind,
                                                           const nlohmann::json& args) {
  const char* file = std::getenv("QUORVEL_AUTOMATION_DIALOGS");
  if (!file || !*file) return std::nullopt;
  std::ifstream in(file);
  std::string first, line;
  std::ostringstream rest;
  bool taken = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (!taken) {
      first = line;
      taken = true;
    } else {
      rest << line << '\n';
    }
  }
  in.close();
  if (!taken) return std::nullopt;
  std::ofstream(file, std::ios::trunc) << rest.str();
  nlohmann::ordered_json asked{{"dialog", kind}, {"args", args}};
  std::ofstream(std::string(file) + ".asked", std::ios::app) << asked.dump() << '\n';
  return nlohmann::ordered_json::parse(first);
}

}  // namespace quorvel::shell
