#pragma once

#include <optional>
#include <string>

namespace quorvel::platform {

// The machine's host name as the system reports it; nothing when it cannot be read.
std::optional<std::string> host_name();

}  // namespace quorvel::platform
