// The page as compiled in: the same bytes as the front-end build, the script hashes that the
// content security policy carries, the media types and the policy as served.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/assets.hpp"
#include "shell/context.hpp"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk. A path that cannot be opened gives an empty
// string, not an error, so it shows up as a mismatch against any non-empty asset.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a hash source as a policy lists it: the base64 of the raw digest, inside single quotes
// that belong to the syntax.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  // 32 digest bytes make 11 groups of up to three, so 44 characters, plus the terminating NUL that
  // EVP_EncodeBlock writes.
  unsigned char b64[45];
  EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(EmbeddedPage, HoldsEveryFileOfTheBuildUnchanged) {
  const fs::path dist = QUORVEL_PAGE_DIST;
  std::set<std::string> on_disk, embedded;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), dist).generic_string());
  for (const Asset& a : embedded_assets()) {
    embedded.insert(a.path);
    auto bytes = decompress(a);
    ASSERT_TRUE(bytes) << a.path;
    // The leading slash is cut off because joining a path with an absolute one would discard
    // `dist`.
    EXPECT_EQ(*bytes, read(dist / std::string(a.path).substr(1))) << a.path;
  }
  // The loop above sees embedded files alone; comparing the sets also finds a build file that was
  // never embedded.
  EXPECT_EQ(embedded, on_disk);
}

TEST(EmbeddedPage, ScriptHashesMatchTheScripts) {
  std::set<std::string> expected, listed;
  for (const Asset& a : embedded_assets())
    if (std::string_view(a.path).ends_with(".js")) expected.insert(sha256_source(*decompress(a)));
  for (const char* h : script_hashes()) {
    // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make
    // 53.
    EXPECT_EQ(std::string_view(h).size(), 53u) << h;
    listed.insert(h);
  }
  // Without this, a page with no scripts and no hashes would pass as two equal empty sets.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(listed, expected);
}

TEST(EmbeddedPage, RequestsFindTheirAssets) {
  ASSERT_NE(find_asset("/"), nullptr);
  EXPECT_STREQ(find_asset("/")->path, "/index.html");
  EXPECT_STREQ(find_asset("")->path, "/index.html");
  // Compares pointers: both requests must reach the same table entry, not just equal contents.
  EXPECT_EQ(find_asset("/index.html"), find_asset("/"));
  EXPECT_EQ(find_asset("/missing.js"), nullptr);
  EXPECT_EQ(find_asset("/../index.html"), nullptr);
  EXPECT_EQ(find_asset("index.html"), nullptr);

  // A copy, so the embedded entry stays intact. With its size halved, decompress has to report
  // failure instead of handing back bytes.
  Asset damaged = *find_asset("/");
  damaged.size /= 2;
  EXPECT_FALSE(decompress(damaged));
}

TEST(EmbeddedPage, MediaTypesFollowTheExtension) {
  EXPECT_EQ(media_type("/index.html"), "text/html");
  EXPECT_EQ(media_type("/assets/index-D5UcCZg2.js"), "text/javascript");
  EXPECT_EQ(media_type("/assets/index-KCTQpMY4.css"), "text/css");
  EXPECT_EQ(media_type("/assets/font.woff2"), "font/woff2");
  EXPECT_EQ(media_type("/assets/noext"), "application/octet-stream");
}

TEST(ApplicationContext, FixedValuesAndServedPolicy) {
  AppContext c = build_context();
  EXPECT_EQ(c.product_name, "Tressik Mac");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Tressik Mac");
  EXPECT_EQ(c.window.url, "index.html");
  EXPECT_EQ(std::make_pair(c.window.width, c.window.height), std::make_pair(1180, 760));
  EXPECT_EQ(std::make_pair(c.window.min_width, c.window.min_height), std::make_pair(860, 520));
  EXPECT_FALSE(c.window.zoom_hotkeys);
  EXPECT_EQ(std::make_tuple(c.package.major, c.package.minor, c.package.patch),
            std::make_tuple(0, 1, 0));
  EXPECT_EQ(c.permissions->allowed.size(), 99u);

  // Four directives as configured; the served policy adds the scripts, nothing else.
  EXPECT_EQ(c.csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'self'");
  std::string scripts = "; script-src 'self'";
  // Hashes are appended in the order script_hashes() gives them, so this comparison depends on
  // order, unlike the set comparison in ScriptHashesMatchTheScripts.
  for (const char* h : script_hashes()) scripts += std::string(" ") + h;
  EXPECT_EQ(c.served_csp, c.csp + scripts);
  // With no hashes the directive is still added, and no space trails after 'self'.
  EXPECT_EQ(complete_csp("default-src 'self'", {}), "default-src 'self'; script-src 'self'");
}

}  // namespace
}  // namespace quorvel::shell
