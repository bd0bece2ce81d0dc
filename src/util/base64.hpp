#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::base64 {

// Standard alphabet with "=" padding.
std::string encode(std::string_view bytes);
// URL-safe alphabet ("-", "_"), no padding.
std::string encode_url(std::string_view bytes);
// Standard alphabet; padding optional; nothing on any other character.
std::optional<std::string> decode(std::string_view text);

}  // namespace quorvel::base64
