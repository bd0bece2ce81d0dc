#pragma once

#include <stdexcept>
#include <string>

namespace quorvel::platform {

class OpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens `url` with the desktop's default handler. Throws OpenError.
void open_url(const std::string& url);

}  // namespace quorvel::platform
