#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quorvel {
namespace {

TEST(Base64, EncodesTheStandardVectorsWithAndWithoutPadding) {
  struct Case {
    const char* bytes;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},  // the two alphabets differ in the last two characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.standard) << c.bytes;
    EXPECT_EQ(base64::encode_url(c.bytes), c.url) << c.bytes;
    EXPECT_EQ(base64::decode(c.standard), std::string(c.bytes)) << c.standard;
  }
}

TEST(Base64, EveryLengthAndByteValueComesBackAsItWas) {
  std::mt19937 random(5);
  for (std::size_t n = 0; n < 200; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    const std::string text = base64::encode(bytes);
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    ASSERT_EQ(base64::decode(text), bytes) << n;
    std::string unpadded = text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    ASSERT_EQ(base64::decode(unpadded), bytes) << n;
  }
}

TEST(Base64, RejectsWhatIsNotBase64) {
  for (const char* text : {"Z", "Zm9vY", "Zm9v!mFy", "Zm 9v", "Zm9v\n", "Zg=a", "-__-", "Zm9v=Zm9v"})
    EXPECT_EQ(base64::decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace quorvel
