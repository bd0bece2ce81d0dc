#include "shell/context.hpp"

#include <boost/url/parse.hpp>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "app/config.hpp"

namespace quorvel::shell {
namespace {

// The page talks to the shell through a WebKit script message handler, which is no URL and is
// not subject to connect-src. The only URL-addressed endpoint of the shell is its own scheme,
// which serves the page's read-only assets, so connect-src names that origin alone: the page
// can reach neither the portal nor any other network address on its own.
constexpr const char* kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'";

constexpr const char* kDevServer = "http://localhost:1420/";

int number(std::string_view part) {
  int v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
      (part.size() > 1 && part[0] == '0'))
    throw std::runtime_error("version is not a semantic version");
  return v;
}

void parse_version(std::string_view text, PackageInfo& p) {
  auto dot1 = text.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) throw std::runtime_error("version is not a semantic version");
  p.major = number(text.substr(0, dot1));
  p.minor = number(text.substr(dot1 + 1, dot2 - dot1 - 1));
  p.patch = number(text.substr(dot2 + 1));
}

}  // namespace

std::string complete_csp(const std::string& policy, std::span<const char* const> hashes) {
  std::string s = policy + "; script-src 'self'";
  for (const char* h : hashes) s.append(" ").append(h);
  return s;
}

AppContext build_context() {
  AppContext c;
  c.product_name = config::kProductName;
  c.version = config::kVersion;
  c.identifier = config::kIdentifier;
  c.window = WindowConfig{
      .label = "main",
      .url = "index.html",
      .title = config::kProductName,
      .width = 1180,
      .height = 760,
      .min_width = 860,
      .min_height = 520,
      .resizable = true,
      .zoom_hotkeys = false,
      .drag_drop = true,
  };
  c.csp = kPolicy;

  if (!boost::urls::parse_absolute_uri(kDevServer))
    throw std::runtime_error("development server address is not a URL");

  c.assets = embedded_assets();
  c.served_csp = complete_csp(c.csp, script_hashes());
  c.window_icon_png = window_icon_png();

  c.package.name = config::kProductName;
  parse_version(c.version, c.package);
  c.package.description = config::kDescription;
  c.package.package_name = "quorvel-desktop";

  c.permissions = &permissions::page_table();
  return c;
}

}  // namespace quorvel::shell
