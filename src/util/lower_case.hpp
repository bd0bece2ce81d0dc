// Case-insensitive ordering keys for file names.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::text {

// The Unicode default full lower-case mapping of UTF-8 text, the same in every locale: one-to-
// many mappings ("İ" gives "i̇") and the final-sigma rule ("ΟΔΟΣ" gives "οδος") included.
// Invalid sequences become U+FFFD first.
std::string lower_case(std::string_view utf8);

}  // namespace quorvel::text
