#pragma once

#include <string>
#include <string_view>

namespace quorvel::text {

bool is_valid_utf8(std::string_view s);
// Removes Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// Replaces each maximal subpart of an ill-formed UTF-8 sequence with one U+FFFD.
std::string to_utf8_lossy(std::string_view s);

}  // namespace quorvel::text
