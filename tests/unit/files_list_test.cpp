// The sort key of listings, and listing answers no real server gives.
#include <gtest/gtest.h>

#include <unicode/uloc.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "files/list.hpp"
#include "files/sftp_wire.hpp"
#include "sftp_peer.hpp"
#include "util/lower_case.hpp"
#include "util/text.hpp"

namespace quorvel {
namespace {

namespace wire = files::sftp_wire;

TEST(LowerCase, FullMappingOfTheWholeName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"README.Md", "readme.md"},
      {"ÉCLAIR", "éclair"},
      {"ΟΔΟΣ", "οδος"},             // final sigma at the end of a word
      {"ΣΑΣ ΟΔΟΣ", "σας οδος"},
      {"ΟΔΟΣ.TXT", "οδοσ.txt"},       // a letter follows beyond the dot: not final
      {"STRAẞE", "straße"},          // capital sharp s; ß itself stays (no case folding to "ss")
      {"İstanbul", "i\u0307stanbul"},  // one character to two
      {"I", "i"},                    // no Turkish dotless i
      {"Ⅻ-Ꭰ", "ⅻ-ꭰ"},               // letter-like numbers and Cherokee
      {"bad\xff" "name", "bad\uFFFDname"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::lower_case(c.in), c.out) << c.in;
  // The process's default locale plays no part.
  UErrorCode err = U_ZERO_ERROR;
  std::string before = uloc_getDefault();
  uloc_setDefault("tr_TR", &err);
  EXPECT_EQ(text::lower_case("I"), "i");
  uloc_setDefault(before.c_str(), &err);
}

TEST(LossyUtf8, EachMaximalSubpartBecomesOneReplacementCharacter) {
  // The Unicode Standard's examples (chapter 3, "U+FFFD Substitution of Maximal Subparts"),
  // and the cut-off sequences a name loses its end with.
  auto replaced = [](int n) {
    std::string r;
    while (n-- > 0) r += "\uFFFD";
    return r;
  };
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"well-formed", "a\u00e9\u4e2d\U0001F600", "a\u00e9\u4e2d\U0001F600"},
      {"cut-off four-byte sequence", "\xF0\x9F\x98", "\uFFFD"},
      {"cut-off three-byte sequence, then text", "\xE4\xB8x", "\uFFFDx"},
      {"truncated sequences among text", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"non-shortest forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", replaced(8) + "A"},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", replaced(8) + "A"},
      {"beyond U+10FFFF and bytes that never occur", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42",
       "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDA\uFFFD\uFFFDB"},
      {"truncated after valid leads", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", "\uFFFD\uFFFD\uFFFD\uFFFDA"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::to_utf8_lossy(c.in), c.out);
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(FilesListScripted, AnEntryWithoutAttributesIsAPlainEntryOfSizeZero) {
  Runtime rt(4, 1);
  testing::ScriptedPeer peer(rt.executor());
  auto session = testing::start_on(rt, peer);
  auto listing = asio::co_spawn(rt.executor(), files::list(*session, "/srv"), asio::use_future);

  auto open = peer.read_packet();
  ASSERT_EQ(open.type, wire::OPENDIR);
  wire::PacketWriter h(wire::HANDLE);
  h.u32(open.id).str("h");
  peer.send(std::move(h).finish());

  auto rd = peer.read_packet();
  ASSERT_EQ(rd.type, wire::READDIR);
  wire::PacketWriter names(wire::NAME);
  names.u32(rd.id).u32(2);
  names.str("bare").str("bare").u32(0);  // no attributes at all
  names.str("sized").str("sized").u32(0x1 | 0x4).u64(7).u32(0100644);  // size and permissions
  peer.send(std::move(names).finish());

  auto eof = peer.read_packet();
  ASSERT_EQ(eof.type, wire::READDIR);
  peer.send_status(eof.id, wire::FX_EOF, "");
  auto close = peer.read_packet();
  ASSERT_EQ(close.type, wire::CLOSE);
  peer.send_status(close.id, wire::FX_OK, "");

  auto entries = listing.get();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(files::to_json(entries[0]).dump(),
            R"({"name":"bare","path":"/srv/bare","isDir":false,"isLink":false,"size":0,"mtime":null,"rawPath":null})");
  EXPECT_EQ(files::to_json(entries[1]).dump(),
            R"({"name":"sized","path":"/srv/sized","isDir":false,"isLink":false,"size":7,"mtime":null,"rawPath":null})");
}

}  // namespace
}  // namespace quorvel
