#include "util/text.hpp"

#include <unicode/utf8.h>

#include <cstdint>
#include <optional>

namespace quorvel::text {
namespace {

// Decodes one code point at `i`; nothing for an ill-formed sequence, and then `len` covers its
// maximal subpart (the longest start of a well-formed sequence there, at least one byte), as
// the Unicode Standard and the WHATWG decoder count it: each such subpart is one U+FFFD.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  std::size_t next = i;
  const std::size_t size = s.size();
  UChar32 c;
  U8_NEXT(bytes, next, size, c);
  len = next - i;
  if (c < 0) return std::nullopt;
  return static_cast<char32_t>(c);
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len)
    if (!decode_at(s, i, len)) return false;
  return true;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    auto cp = decode_at(s, start, len);
    if (!cp || !is_space(*cp)) break;
    start += len;
  }
  s.remove_prefix(start);
  // Trailing: walk forward, remembering where the last non-space ends.
  std::size_t end = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    auto cp = decode_at(s, i, len);
    if (!cp || !is_space(*cp)) end = i + len;
  }
  return s.substr(0, end);
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (decode_at(s, i, len))
      out.append(s.substr(i, len));
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

}  // namespace quorvel::text
