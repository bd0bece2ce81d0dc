// The URL Standard's host rules: what a host serializes to, and the hosts it refuses.
#include <gtest/gtest.h>

#include "util/web_url.hpp"

namespace quorvel {
namespace {

TEST(WebUrl, HostsSerializeAsABrowserShowsThem) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: the URL does not parse
  } cases[] = {
      {"https://Portal.EXAMPLE.com", "portal.example.com"},
      {"https://例子.中国", "xn--fsqu00a.xn--fiqs8s"},
      {"https://exa%6Dple.com", "example.com"},
      {"https://ｅｘａｍｐｌｅ。com", "example.com"},
      {"https://-x-.example", "-x-.example"},  // no hyphen rules
      {"https://a..b", "a..b"},                // no DNS length rules
      {"http://127.1", "127.0.0.1"},
      {"http://0x7f.0.0.1", "127.0.0.1"},
      {"http://0x7F.1", "127.0.0.1"},
      {"http://017700000001", "127.0.0.1"},
      {"http://4294967295", "255.255.255.255"},
      {"http://1.2.65535", "1.2.255.255"},
      {"http://0x", "0.0.0.0"},
      {"http://1.2.3.4.", "1.2.3.4"},
      {"http://[0:0::1]", "[::1]"},
      {"https:\\\\\\portal.example.com", "portal.example.com"},
      {"https://u:p@h.example:1", "h.example"},
      {"http://4294967296", nullptr},
      {"http://1.2.65536", nullptr},
      {"http://256.0.0.1", nullptr},
      {"http://1.2.3.4.5", nullptr},
      {"http://1..2", nullptr},
      {"http://08", nullptr},
      {"http://0xg", "0xg"},  // not a number either
      {"http://example.0x1z", "example.0x1z"},  // not a number: a domain
      {"http://a.b.c.1", nullptr},
      {"https://exa<mple.com", nullptr},
      {"https://exa%25mple.com", nullptr},
      {"https://a\xe2\x80\x8d" "b.com", nullptr},  // a joiner out of place
      {"https://xn--a.com", nullptr},  // not valid Punycode
      {"https://:443", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = web_url::parse(c.url);
    if (!c.host) {
      EXPECT_FALSE(u.has_value()) << (u && u->host ? *u->host : "");
      continue;
    }
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->host, c.host);
  }
}

TEST(WebUrl, SchemePortPathQueryAndFragment) {
  auto u = web_url::parse("  HTTPS://h.example:0443/a/./b/../c?q#f \n");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->path, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(u->query, "q");
  EXPECT_EQ(u->fragment, "f");

  auto opaque = web_url::parse("localhost:8080");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_FALSE(opaque->host.has_value());

  for (const char* bad : {"", "example.com", "1http://x", "https://h:65536", "https://h:1a", "ex ample://x",
                          "foo://h:1x", "foo://exa mple"})
    EXPECT_FALSE(web_url::parse(bad).has_value()) << bad;
}

TEST(WebUrl, SerializesAsTheStandardDoes) {
  struct Case {
    const char* url;
    const char* text;
  } cases[] = {
      // A special URL always has a path: an empty one serializes as "/".
      {"https://例子.中国", "https://xn--fsqu00a.xn--fiqs8s/"},
      {"https://例子.中国/authorize-app?a=1", "https://xn--fsqu00a.xn--fiqs8s/authorize-app?a=1"},
      {"HTTPS://Portal.Example.com", "https://portal.example.com/"},
      {"https:portal.example.com/api/v1/app/me", "https://portal.example.com/api/v1/app/me"},
      {R"(https:\\portal.example.com\api\v1)", "https://portal.example.com/api/v1"},
      {R"(http:\\127.0.0.1:8080/api/v1/app/token)", "http://127.0.0.1:8080/api/v1/app/token"},
      {"http://0x7f.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://127.1:80/x", "http://127.0.0.1/x"},  // the scheme's own port is left out
      {"https://h.example:443/", "https://h.example/"},
      {"https://h.example:8443/a/./b/../c", "https://h.example:8443/a/c"},
      {"https://u:p@h.example/", "https://u:p@h.example/"},
      {"https://a@b:c:d@h.example/", "https://a%40b:c%3Ad@h.example/"},
      {"https://:p@h.example/", "https://:p@h.example/"},
      {"https://u:@h.example/", "https://u@h.example/"},
      {"https://h.example/a b/ä?q r'\"é#f g`", "https://h.example/a%20b/%C3%A4?q%20r%27%22%C3%A9#f%20g%60"},
      {"https://h.example/{x}?#", "https://h.example/%7Bx%7D?#"},
      {"https://h.example/%2F%zz", "https://h.example/%2F%zz"},  // escapes stay as they were
      {"http://[0:0::1]:81", "http://[::1]:81/"},
      {"foo://Host/a?b'", "foo://Host/a?b'"},
      {"mailto:a b@example.com", "mailto:a b@example.com"},
      {"foo:/.//x", "foo:/.//x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = web_url::parse(c.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(web_url::serialize(*u), c.text);
    auto again = web_url::parse(web_url::serialize(*u));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(web_url::serialize(*again), c.text) << "a serialization reads back as itself";
  }
}

}  // namespace
}  // namespace quorvel
