// The text of a batch of events for the page.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "util/base64.hpp"
#include "util/event_text.hpp"

namespace quorvel {
namespace {

using ojson = nlohmann::ordered_json;

std::string dumped(const ojson& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

TEST(EventText, IsTheArrayOfNamesAndPayloadsThePageParses) {
  ojson output = {{"id", 3}, {"data", base64::encode(std::string("a\0b\xff\n", 5))}};
  ojson status = {{"text", "正在连接…"}, {"quote", "\"\\\t"}};
  ojson broken = {{"name", std::string("bad \xc3 utf-8")}};
  ojson exit = {{"id", 3}, {"code", nullptr}};

  EventText none;
  EXPECT_EQ(std::move(none).finish(), "[]");

  EventText text;
  text.add("term-data", output);
  text.add("status", status);
  text.add("broken", broken);
  text.add("term-exit", exit);
  std::string got = std::move(text).finish();
  ojson expected = ojson::array({"term-data", output, "status", status, "broken", broken, "term-exit", exit});
  EXPECT_EQ(got, dumped(expected));
  // Invalid UTF-8 in a payload reaches the page replaced, never as a broken text.
  EXPECT_NE(got.find("bad \xef\xbf\xbd utf-8"), std::string::npos);
}

TEST(EventText, ABatchOfTerminalOutputIsWrittenIntoOneBufferThatNeverGrows) {
  // From single bytes (most of the text is what surrounds the data) to large pieces; the ids as
  // long as they get.
  for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{64 * 1024}}) {
    ojson all = ojson::array();
    std::size_t bytes = 0;
    for (std::uint32_t n = 0; bytes < 256 * 1024; ++n) {
      ojson e = {{"id", 4294967295u - n}, {"data", base64::encode(std::string(piece, 'y'))}};
      bytes += e["data"].get_ref<const std::string&>().size();
      all.push_back("term-data");
      all.push_back(std::move(e));
    }
    EventText text;
    text.reserve(all.size() / 2, bytes);
    const std::size_t room = text.capacity();
    for (std::size_t i = 0; i < all.size(); i += 2) text.add("term-data", all[i + 1]);
    EXPECT_EQ(text.capacity(), room) << piece << "-byte pieces: the text grew";
    std::string got = std::move(text).finish();
    EXPECT_EQ(got.capacity(), room) << piece << "-byte pieces: closing the text grew it";
    EXPECT_EQ(got, dumped(all)) << piece;
  }
}

}  // namespace
}  // namespace quorvel
