// Portal records: what decodes, and the reader's description of what does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/records.hpp"
#include "auth/tokens.hpp"
#include "util/json_record.hpp"

namespace quorvel {
namespace {

using api::Device;
using api::Session;
using json_record::DecodeError;

// All nine keys with a value each. The failure cases below cut or swap pieces of this text by
// exact match, so its spelling and spacing matter to them.
const std::string kDevice =
    R"({"leaseId":"L1","assetNo":"A-7","model":"Mac mini","chip":"M2","leaseStatus":"active",)"
    R"("online":true,"account":"dev","available":false,"reason":"维护中"})";

// Turns the outcome into text that can be compared: a body that decodes by mistake shows up as
// "(decoded)". Exceptions of other types are not caught and fail the test.
std::string error_of(auto&& f) {
  try {
    f();
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "(decoded)";
}

TEST(DeviceRecord, DecodesAndWritesAllNineKeysInOrder) {
  struct Case {
    const char* name;
    std::string body;
    std::string written;  // the `devices` result
  };
  // Input keys may come in any order, but the output order is fixed. A missing optional and a null
  // one are both written as null. The array form is read by position, so its fourth element "M1"
  // becomes chip. Unknown keys are dropped, even when repeated, as "extra" is.
  const std::vector<Case> cases = {
      {"full object", "[" + kDevice + "]",
       R"([{"leaseId":"L1","assetNo":"A-7","model":"Mac mini","chip":"M2","leaseStatus":"active","online":true,"account":"dev","available":false,"reason":"维护中"}])"},
      {"optionals missing",
       R"([{"available":true,"account":"a","online":false,"leaseStatus":"s","assetNo":"n","leaseId":"x"}])",
       R"([{"leaseId":"x","assetNo":"n","model":null,"chip":null,"leaseStatus":"s","online":false,"account":"a","available":true,"reason":null}])"},
      {"optionals null, extra nested key dropped",
       R"([{"leaseId":"x","assetNo":"","model":null,"chip":null,"leaseStatus":"s","online":false,"account":"a","available":true,"reason":null,"extra":{"deep":[1,{"x":null}]},"extra":2}])",
       R"([{"leaseId":"x","assetNo":"","model":null,"chip":null,"leaseStatus":"s","online":false,"account":"a","available":true,"reason":null}])"},
      {"array form", R"([["x","n",null,"M1","s",true,"a",true,null]])",
       R"([{"leaseId":"x","assetNo":"n","model":null,"chip":"M1","leaseStatus":"s","online":true,"account":"a","available":true,"reason":null}])"},
      {"empty list", "  [ ]\n", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = api::decode_body<std::vector<Device>>(c.body);
    EXPECT_EQ(api::encode(list).dump(), c.written);
  }
}

TEST(DeviceRecord, FailuresNameWhatWasFoundAndWanted) {
  auto device_with = [](const std::string& replace, const std::string& with) {
    std::string d = kDevice;
    // If the piece is not in kDevice, find gives npos and replace throws, so a stale row cannot
    // pass as an unchanged device.
    d.replace(d.find(replace), replace.size(), with);
    return "[" + d + "]";
  };
  struct Case {
    std::string body;
    std::string error;
  };
  // Key names are matched with their case: "LeaseId" is an unknown key, so leaseId is reported
  // missing. A repeated known key is an error, unlike a repeated unknown one. In the last row
  // substr(1) drops the second list's opening bracket, which joins both devices into one list
  // whose second element fails.
  const std::vector<Case> cases = {
      {device_with(R"("leaseId":"L1",)", ""), "missing field `leaseId`"},
      {device_with(R"("leaseId")", R"("LeaseId")"), "missing field `leaseId`"},
      {device_with(R"("model":"Mac mini")", R"("model":5)"), "invalid type: integer `5`, expected a string"},
      {device_with(R"("online":true)", R"("online":null)"), "invalid type: null, expected a boolean"},
      {device_with(R"("online":true)", R"("online":"true")"), R"(invalid type: string "true", expected a boolean)"},
      {device_with(R"("chip":"M2")", R"("chip":"M2","chip":"M3")"), "duplicate field `chip`"},
      {R"([["x","n",null,"M1","s",true,"a",true]])", "invalid length 8, expected struct Device with 9 elements"},
      {R"(["x"])", R"(invalid type: string "x", expected struct Device)"},
      {R"({"leaseId":"x"})", "invalid type: map, expected a sequence"},
      {"[" + kDevice + "," + device_with(R"("account":"dev",)", "").substr(1), "missing field `account`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(error_of([&] { api::decode_body<std::vector<Device>>(c.body); }), c.error);
  }
}

TEST(JsonReader, RefusesMalformedTextAndDeepNesting) {
  // "[] []" is refused because text follows the first value; the last body is well-formed JSON
  // around a byte that is not UTF-8.
  for (std::string body : {"", "[", "[] []", "[1,]", "[\"unterminated]", "[\"\xff\"]"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW(json_record::parse(body), DecodeError);
  }
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The depth limit is inclusive: 128 open brackets pass and 129 fail.
  EXPECT_NO_THROW(json_record::parse(nested(128)));
  EXPECT_THROW(json_record::parse(nested(129)), DecodeError);
  // Blanks after the value are allowed, unlike a second value.
  EXPECT_NO_THROW(json_record::parse(nested(100) + " \r\n\t"));
}

TEST(JsonReader, GenericValueSortsKeysAndKeepsTheLastOfARepeatedKey) {
  // Sorting reaches objects inside arrays too: {"y":1,"x":2} comes out with x first. The repeated
  // "a" keeps 2, where decoding into a record would refuse a repeated field.
  auto v = json_record::to_json(json_record::parse(R"({"z":{"b":1,"a":[{"y":1,"x":2}]},"a":1,"a":2})"));
  EXPECT_EQ(v.dump(), R"({"a":2,"z":{"a":[{"x":2,"y":1}],"b":1}})");
}

TEST(SessionRecord, DecodesTheGrantAndItsTunnel) {
  // Unknown keys stand at both levels, "more" inside the tunnel and "ignored" outside it, and
  // neither may disturb decoding. An empty hostKeys list is valid.
  const std::string ok =
      R"({"tunnel":{"url":"wss://t/x","ticket":"tk","caPem":"PEM","more":1},"account":"dev",)"
      R"("certificate":"ssh-ed25519-cert-v01@openssh.com AAAA","hostKeys":[],"ignored":[1,2]})";
  Session s = api::decode_body<Session>(ok);
  EXPECT_EQ(s.account, "dev");
  EXPECT_TRUE(s.hostKeys.empty());
  EXPECT_EQ(s.tunnel.url, "wss://t/x");
  EXPECT_EQ(s.tunnel.ticket, "tk");
  EXPECT_EQ(s.tunnel.caPem, "PEM");

  struct Case {
    std::string body;
    std::string error;
  };
  // Errors inside the tunnel are reported for the inner record: the array row has all four session
  // elements, but its last one, ["u","t"], is one short of the three a TunnelInfo needs. In the
  // row with "k" the tunnel is a valid array, so hostKeys is what fails.
  const std::vector<Case> cases = {
      {R"({"account":"a","certificate":"c","hostKeys":[]})", "missing field `tunnel`"},
      {R"({"account":"a","certificate":"c","hostKeys":[],"tunnel":{"url":"u","ticket":"t"}})",
       "missing field `caPem`"},
      {R"({"account":"a","certificate":"c","hostKeys":[1],"tunnel":{"url":"u","ticket":"t","caPem":"p"}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"account":"a","certificate":"c","hostKeys":"k","tunnel":["u","t","p"]})",
       R"(invalid type: string "k", expected a sequence)"},
      {R"(["a","c",["k"],["u","t"]])", "invalid length 2, expected struct TunnelInfo with 3 elements"},
      {R"({"account":"a","certificate":"c","hostKeys":[],"tunnel":null})",
       "invalid type: null, expected struct TunnelInfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(error_of([&] { api::decode_body<Session>(c.body); }), c.error);
  }
}

TEST(Records, NullForAnEmptyReplyGivesThePageText) {
  // A null is described by what the target type wanted: a list asks for a sequence, a record names
  // its struct.
  EXPECT_EQ(error_of([] { api::decode_value<std::vector<Device>>(nullptr); }),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(error_of([] { api::decode_value<Session>(nullptr); }), "invalid type: null, expected struct Session");
}

TEST(TokenResponseRecord, ExpiresInMustBeAnUnsigned64BitNumber) {
  // The argument is spliced in as raw JSON, so its own quotes decide whether the reader sees a
  // number or a string.
  auto token = [](const std::string& expires) {
    auth::TokenResponse t;
    auth::decode(json_record::parse(R"({"token_type":"Bearer","access_token":"a","refresh_token":"r","expires_in":)" +
                                    expires + "}"),
                 t);
    return t;
  };
  EXPECT_EQ(token("0").expires_in, 0u);
  // This is 2^64 - 1, the largest value that fits; the list below has 2^64, one more, which must
  // fail rather than wrap to 0.
  EXPECT_EQ(token("18446744073709551615").expires_in, 18446744073709551615ull);
  for (std::string bad : {"3600.5", "-1", "18446744073709551616", "null", "\"3600\""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(token(bad), DecodeError);
  }
  auth::TokenResponse t;
  EXPECT_EQ(error_of([&] { auth::decode(json_record::parse(R"({"access_token":"a","expires_in":1})"), t); }),
            "missing field `refresh_token`");
  // The array form needs all three elements, even though the two given are valid strings.
  EXPECT_EQ(error_of([&] { auth::decode(json_record::parse(R"(["a","r"])"), t); }),
            "invalid length 2, expected struct TokenResponse with 3 elements");
}

TEST(TokenExpiry, GivesTheTokenUpAMinuteEarly) {
  // One fixed time goes into every call, so the results can be compared exactly.
  const auto now = auth::Clock::now();
  // 3600 - 60 = 3540 seconds.
  EXPECT_EQ(auth::expiry(3600, now), now + std::chrono::seconds(3540));
  EXPECT_EQ(auth::expiry(60, now), now);
  // A lifetime under a minute is cut to now: 45 - 60 would otherwise give a time 15 seconds in the
  // past.
  EXPECT_EQ(auth::expiry(45, now), now);
  EXPECT_EQ(auth::expiry(0, now), now);
  // So many seconds do not fit the clock's range, so the result stops at the latest time point
  // instead of overflowing into the past.
  EXPECT_EQ(auth::expiry(18446744073709551615ull, now), auth::Clock::time_point::max());
}

}  // namespace
}  // namespace quorvel
