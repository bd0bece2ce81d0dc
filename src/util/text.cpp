#include "util/text.hpp"

#include <cstdint>
#include <optional>

namespace quorvel::text {
namespace {

// Decodes one code point at `i`; nothing for an invalid sequence (then `len` is 1).
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  len = n;
  return cp;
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
