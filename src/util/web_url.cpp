#include "util/web_url.hpp"

#include <array>
#include <limits>

#include <boost/url/parse.hpp>
#include <unicode/uidna.h>

namespace quorvel::web_url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_special(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The standard's percent-encode sets, byte by byte over UTF-8 (a code point past U+007E is
// encoded as its UTF-8 bytes).
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::C0) return false;
  if (set == Set::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
  if (set == Set::Query) return false;
  if (set == Set::SpecialQuery) return c == '\'';
  if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
  if (set == Set::Path) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

std::string percent_encode(std::string_view s, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The IPv4 number parser: "0x" hex, a leading "0" octal, otherwise decimal. Values past 2^32
// are kept as "too large" (any such value fails the range checks of the IPv4 parser).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > kCap) value = kCap;
  }
  return value;
}

// The labels of `s` split on ".", without a last empty one (a trailing dot) when there is more
// than one.
std::vector<std::string_view> dotted_parts(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = dotted_parts(domain);
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  if (digits) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

std::string ipv4_text(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

const UIDNA* uts46() {
  // The URL Standard's domain to ASCII: CheckBidi, CheckJoiners, nontransitional processing;
  // no STD3 rules (UseSTD3ASCIIRules false). CheckHyphens and VerifyDnsLength are false: their
  // errors are ignored below.
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    return U_FAILURE(err) ? nullptr : p;
  }();
  return idna;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // ASCII without any "xn--" label: the same as lower-casing it.
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    bool ace = false;
    std::size_t start = 0;
    for (;;) {
      ace = ace || iequals(domain.substr(start, 4), "xn--");
      auto dot = domain.find('.', start);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (!ace) {
      std::string out(domain);
      for (auto& c : out) c = lower(c);
      if (out.empty()) return std::nullopt;
      return out;
    }
  }
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && round == 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> opaque_host(std::string_view input) {
  for (unsigned char c : input)
    if (forbidden_host(c)) return std::nullopt;
  return percent_encode(input, Set::C0);
}

std::optional<std::string> ipv6_host(std::string_view input) {
  if (input.size() < 2 || input.back() != ']') return std::nullopt;
  auto v6 = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
  if (!v6) return std::nullopt;
  return "[" + v6->to_string() + "]";
}

bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The path state over `text` (what follows the host, up to "?" or "#").
std::vector<std::string> path_segments(std::string_view text, bool special) {
  auto separator = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string> path;
  if (!text.empty() && separator(text[0])) text.remove_prefix(1);
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    const bool end = i == text.size();
    if (!end && !separator(text[i])) continue;
    std::string_view seg = text.substr(start, i - start);
    if (double_dot(seg)) {
      if (!path.empty()) path.pop_back();
      if (end) path.emplace_back();
    } else if (single_dot(seg)) {
      if (end) path.emplace_back();
    } else {
      path.push_back(percent_encode(seg, Set::Path));
    }
    if (end) break;
    start = i + 1;
  }
  return path;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = dotted_parts(input);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input[0] == '[') return ipv6_host(input);
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain(c)) return std::nullopt;
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return ipv4_text(*v4);
  }
  return ascii;
}

std::optional<Url> parse(std::string_view raw) {
  // Leading and trailing C0 controls and blanks go, and so do tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  std::string_view s = input;

  // Scheme: a letter, then letters, digits, "+", "-" and "."; then ":". No base to fall back on.
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() && (is_alpha(s[colon]) || is_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  if (colon == s.size() || s[colon] != ':') return std::nullopt;
  Url url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme += lower(s[i]);
  std::string_view rest = s.substr(colon + 1);
  const bool special = is_special(url.scheme);
  auto slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  bool authority = false;
  if (url.scheme == "file") {
    // file: two slashes start a host (possibly empty); a drive letter is a path.
    if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = 0;
      while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
      std::string_view host = rest.substr(0, end);
      const bool drive = host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
      if (!drive) {
        if (host.empty()) {
          url.host = "";
        } else {
          url.host = parse_host(host);
          if (!url.host) return std::nullopt;
          if (*url.host == "localhost") url.host = "";
        }
        rest.remove_prefix(end);
      }
    }
  } else if (special) {
    while (!rest.empty() && slash(rest[0])) rest.remove_prefix(1);
    authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    authority = true;
  }

  if (authority) {
    std::size_t end = 0;
    while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view auth = rest.substr(0, end);
    rest.remove_prefix(end);
    // Credentials end at the last "@" (an earlier one is part of them); the first ":" in them
    // starts the password.
    auto at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view credentials = auth.substr(0, at);
      auto split = credentials.find(':');
      url.username = percent_encode(credentials.substr(0, split), Set::Userinfo);
      if (split != std::string_view::npos) url.password = percent_encode(credentials.substr(split + 1), Set::Userinfo);
      auth.remove_prefix(at + 1);
      if (auth.empty()) return std::nullopt;
    }
    // The port follows the first ":" outside brackets.
    std::size_t sep = std::string_view::npos;
    bool bracket = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') bracket = true;
      if (auth[i] == ']') bracket = false;
      if (auth[i] == ':' && !bracket) {
        sep = i;
        break;
      }
    }
    std::string_view host = auth.substr(0, sep);
    if (host.empty() && (special || sep != std::string_view::npos)) return std::nullopt;
    if (sep != std::string_view::npos) {
      std::string_view port = auth.substr(sep + 1);
      std::uint32_t value = 0;
      for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (!port.empty()) url.port = static_cast<std::uint16_t>(value);
    }
    if (special) {
      url.host = parse_host(host);
    } else if (!host.empty() && host[0] == '[') {
      url.host = ipv6_host(host);
    } else {
      url.host = opaque_host(host);
    }
    if (!url.host) return std::nullopt;
  }

  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1), special ? Set::SpecialQuery : Set::Query);
    rest = rest.substr(0, question);
  }
  if (!special && !url.host && (rest.empty() || rest[0] != '/')) {
    url.opaque_path = true;
    if (!rest.empty()) url.path.push_back(percent_encode(rest, Set::C0));
  } else if (special || !rest.empty()) {
    url.path = path_segments(rest, special);
  }
  return url;
}

std::string serialize(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += '@';
    }
    out += *url.host;
    if (url.port && url.port != default_port(url.scheme)) out += ":" + std::to_string(*url.port);
  }
  if (url.opaque_path) {
    if (!url.path.empty()) out += url.path.front();
  } else {
    // Without a host, a path starting with an empty segment would read back as a host.
    if (!url.host && url.path.size() > 1 && url.path.front().empty()) out += "/.";
    for (const auto& segment : url.path) out += "/" + segment;
  }
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace quorvel::web_url
