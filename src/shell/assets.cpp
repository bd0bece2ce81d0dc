/*
 * Looks up compiled-in assets by exact path, unpacks them in one step and derives their media type
 * from the file name.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace quorvel::shell {

// The pointer refers into the embedded table, so the caller does not free it.
const Asset* find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& a : embedded_assets())
    if (path == a.path) return &a;
  return nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.raw_size, '\0');
  // Goes in as the room available and comes back as the bytes written. A stream longer than
  // raw_size makes the decoder fail; a shorter one is caught by the comparison.
  size_t size = out.size();
  if (BrotliDecoderDecompress(asset.size, asset.data, &size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.raw_size)
    return std::nullopt;
  return out;
}

std::string_view media_type(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  // Order does not matter, since the dot belongs to each suffix: "a.mjs" does not end with ".js",
  // nor "a.woff2" with ".woff". Matching is case-sensitive.
  static constexpr Type kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},  {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".woff", "font/woff"}, {".ttf", "font/ttf"},          {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  };
  for (const Type& t : kTypes)
    if (path.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

}  // namespace quorvel::shell
