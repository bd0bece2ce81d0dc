// Feeds arbitrary bytes as a portal reply body to every record decoder. Malformed input may
// only end in json_record::DecodeError; a record that decodes must come back the same through
// its encoding (the device list, which the page receives).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "auth/tokens.hpp"
#include "util/json_record.hpp"

namespace api = quorvel::api;
namespace jr = quorvel::json_record;

namespace {

template <class T>
void guarded(const jr::Value& v) {
  try {
    T out;
    decode(v, out);
  } catch (const jr::DecodeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  jr::Value v;
  try {
    v = jr::parse(body);
  } catch (const jr::DecodeError&) {
    return 0;
  }
  (void)jr::to_json(v);
  guarded<api::Device>(v);
  guarded<api::Session>(v);
  guarded<api::TunnelInfo>(v);
  guarded<quorvel::auth::TokenResponse>(v);
  try {
    std::vector<api::Device> list;
    api::decode(v, list);
    nlohmann::json encoded = api::encode(list);
    auto again = api::decode_value<std::vector<api::Device>>(encoded);
    if (api::encode(again) != api::encode(list)) std::abort();
  } catch (const jr::DecodeError&) {
  }
  return 0;
}
