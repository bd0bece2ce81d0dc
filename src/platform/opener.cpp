/*
 * Remembers which environment variables this process set for itself and removes them from the
 * environment of programs it launches. The process's own environment stays as it is.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <vector>

namespace quorvel::platform {

namespace {
// Written before any thread starts, read only after.
std::vector<std::string>& engine_defaults() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

void set_engine_default(const char* name, const char* value) {
  // A variable that already exists, even an empty one, is left alone and not recorded, so launched
  // programs still inherit the user's value.
  if (std::getenv(name)) return;
  setenv(name, value, 0);
  engine_defaults().emplace_back(name);
}

void open_url(const std::string& url) {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const std::string& name : engine_defaults())
    g_app_launch_context_unsetenv(context, name.c_str());
  GError* error = nullptr;
  gboolean opened = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  g_object_unref(context);
  if (!opened) {
    // The message is copied before the error that owns it is freed.
    std::string text = error ? error->message : "no handler for the address";
    if (error) g_error_free(error);
    throw OpenError(text);
  }
}

}  // namespace quorvel::platform
