// Records read from the portal: the leased device, the device access grant and its tunnel
// endpoint. Unknown keys are skipped; see util/json_record.hpp for the rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_record.hpp"

namespace quorvel::api {

struct Device {
  std::string leaseId;
  std::string assetNo;
  std::optional<std::string> model;
  std::optional<std::string> chip;
  std::string leaseStatus;
  bool online = false;
  std::string account;
  bool available = false;
  std::optional<std::string> reason;
};

struct TunnelInfo {
  std::string url;
  std::string ticket;
  std::string caPem;
};

// The access grant for one device.
struct Session {
  std::string account;
  std::string certificate;
  std::vector<std::string> hostKeys;
  TunnelInfo tunnel;
};

// Decoders; each throws json_record::DecodeError with the reader's description.
void decode(const json_record::Value& v, Device& out);
void decode(const json_record::Value& v, std::vector<Device>& out);
void decode(const json_record::Value& v, TunnelInfo& out);
void decode(const json_record::Value& v, Session& out);

// From a reply body (exactly one JSON value) or an already parsed value.
template <class T>
T decode_body(std::string_view body) {
  T out;
  decode(json_record::parse(body), out);
  return out;
}
template <class T>
T decode_value(const nlohmann::json& j) {
  T out;
  decode(json_record::from_json(j), out);
  return out;
}

// All nine keys, in declaration order; an absent optional field is null.
nlohmann::ordered_json encode(const Device& d);
nlohmann::ordered_json encode(const std::vector<Device>& list);

}  // namespace quorvel::api
