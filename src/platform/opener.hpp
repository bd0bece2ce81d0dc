#pragma once

#include <stdexcept>
#include <string>

namespace quorvel::platform {

class OpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sets an environment variable that tunes this application's own web engine, unless the
// environment already has it. Programs opened through `open_url` (the user's browser, which may
// embed the same engine) start without the variables set here. Call before any thread starts.
void set_engine_default(const char* name, const char* value);

// Opens `url` with the desktop's default handler. Throws OpenError.
void open_url(const std::string& url);

}  // namespace quorvel::platform
