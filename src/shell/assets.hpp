// The page, compiled in: every file of the front-end build, brotli-compressed, by path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::shell {

struct Asset {
  const char* path;  // "/index.html", "/assets/…"
  const unsigned char* data;
  std::size_t size;
  std::size_t raw_size;
};

// Generated at build time.
std::span<const Asset> embedded_assets();
// One "'sha256-…'" source for each script of the page.
std::span<const char* const> script_hashes();
std::span<const unsigned char> window_icon_png();

// The asset a request path names ("/" and "" give the document), or null.
const Asset* find_asset(std::string_view path);
// The asset's bytes; nothing when the stored stream is damaged.
std::optional<std::string> decompress(const Asset& asset);
std::string_view media_type(std::string_view path);

}  // namespace quorvel::shell
