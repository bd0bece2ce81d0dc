/*
 * Turns parsed portal JSON into the record structs, and devices back into JSON. Each record
 * decoder gives json_record::read_record a table of key, flag and setter, and the setters write
 * straight into the caller's struct. The list and session decoders reuse the record decoders for
 * their parts. The flag is true exactly for the keys whose field is a std::optional.
 */
#include "api/records.hpp"

namespace quorvel::api {

using json_record::Field;
using json_record::read_bool;
using json_record::read_opt_string;
using json_record::read_string;
using json_record::Value;

void decode(const Value& v, Device& d) {
  json_record::read_record(
      v, "Device",
      {
          {"leaseId", false, [&](const Value& x) { d.leaseId = read_string(x); }},
          {"assetNo", false, [&](const Value& x) { d.assetNo = read_string(x); }},
          {"model", true, [&](const Value& x) { d.model = read_opt_string(x); }},
          {"chip", true, [&](const Value& x) { d.chip = read_opt_string(x); }},
          {"leaseStatus", false, [&](const Value& x) { d.leaseStatus = read_string(x); }},
          {"online", false, [&](const Value& x) { d.online = read_bool(x); }},
          {"account", false, [&](const Value& x) { d.account = read_string(x); }},
          {"available", false, [&](const Value& x) { d.available = read_bool(x); }},
          {"reason", true, [&](const Value& x) { d.reason = read_opt_string(x); }},
      });
}

// Each item is decoded into a fresh Device, so no optional value carries over from the item
// before. The caller's list is assigned only once every item has decoded; a throw leaves it as it
// was.
void decode(const Value& v, std::vector<Device>& out) {
  out = json_record::read_list<Device>(v, [](const Value& item) {
    Device d;
    decode(item, d);
    return d;
  });
}

void decode(const Value& v, TunnelInfo& t) {
  json_record::read_record(v, "TunnelInfo",
                           {
                               {"url", false, [&](const Value& x) { t.url = read_string(x); }},
                               {"ticket", false, [&](const Value& x) { t.ticket = read_string(x); }},
                               {"caPem", false, [&](const Value& x) { t.caPem = read_string(x); }},
                           });
}

void decode(const Value& v, Session& s) {
  json_record::read_record(
      v, "Session",
      {
          {"account", false, [&](const Value& x) { s.account = read_string(x); }},
          {"certificate", false, [&](const Value& x) { s.certificate = read_string(x); }},
          {"hostKeys", false,
           [&](const Value& x) { s.hostKeys = json_record::read_list<std::string>(x, read_string); }},
          {"tunnel", false, [&](const Value& x) { decode(x, s.tunnel); }},
      });
}

namespace {
// Null keeps the key present when there is no value. An empty string stays "", distinct from null.
nlohmann::ordered_json opt(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}
}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json encode(const Device& d) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["leaseId"] = d.leaseId;
  o["assetNo"] = d.assetNo;
  o["model"] = opt(d.model);
  o["chip"] = opt(d.chip);
  o["leaseStatus"] = d.leaseStatus;
  o["online"] = d.online;
  o["account"] = d.account;
  o["available"] = d.available;
  o["reason"] = opt(d.reason);
  return o;
}

// Starts from an explicit array because a default-constructed value would be null; an empty list
// thus gives [].
nlohmann::ordered_json encode(const std::vector<Device>& list) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& d : list) a.push_back(encode(d));
  return a;
}

}  // namespace quorvel::api
