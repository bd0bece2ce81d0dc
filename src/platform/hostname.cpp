/*
 * Reads the name through gethostname and turns a failed call into nullopt.
 */
#include "platform/hostname.hpp"

#include <climits>
#include <cstring>
#include <unistd.h>

namespace quorvel::platform {

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 2] = {};
  // The last byte is withheld and stays zero, so even a truncated name ends inside the buffer.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

}  // namespace quorvel::platform
