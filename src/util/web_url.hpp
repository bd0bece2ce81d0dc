// Parsing an absolute URL (no base) by the rules of the URL Standard, as a browser does: special
// schemes skip any slashes or backslashes before the host, hosts go through UTS #46
// domain-to-ASCII (ICU) and the IPv4 parser (decimal, octal and hex parts, fewer than four
// parts), "." and ".." path segments are resolved, and the parts are percent-encoded by the
// standard's sets. `serialize` gives the URL's standard text, which is what goes on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::web_url {

struct Url {
  std::string scheme;               // lower case
  std::string username;             // percent-encoded; empty without credentials
  std::string password;             // percent-encoded
  std::optional<std::string> host;  // serialized: ASCII domain, dotted IPv4, "[v6]"; none without authority
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;    // segments; the path is "/" + joined by "/", or empty without segments
  bool opaque_path = false;         // "mailto:x": a path that is not a list of segments
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Nothing when the text is not an absolute URL.
std::optional<Url> parse(std::string_view input);

// The URL serializer of the standard: "scheme:", then for a URL with a host "//", the
// credentials, the host and the port (left out when it is the scheme's default), then the path,
// "?" and the query, "#" and the fragment. Credentials are kept: the text means what the
// parsed one meant.
std::string serialize(const Url& url);

// The host parser of the standard for a special scheme's host (percent-encoded text, as typed):
// the serialized host, or nothing on failure.
std::optional<std::string> parse_host(std::string_view input);

// The standard's percent-decoding: "%" and two hex digits become that byte; anything else,
// a "%" without two hex digits after it too, stays as it is.
std::string percent_decode(std::string_view s);

// The standard's IPv4 parser: nothing on failure.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);

}  // namespace quorvel::web_url
