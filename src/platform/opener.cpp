#include "platform/opener.hpp"

#include <gio/gio.h>

namespace quorvel::platform {

void open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no handler for the address";
    if (error) g_error_free(error);
    throw OpenError(text);
  }
}

}  // namespace quorvel::platform
