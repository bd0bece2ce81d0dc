/*
 * Supplies the type-specific steps of args::get: check says why a JSON value does not fit, or
 * returns empty text, and convert reads the value. get throws on a non-empty text before it
 * reaches convert, so the converters rely on check and test nothing themselves.
 */
#include "app/args.hpp"

namespace quorvel::args {

std::string describe(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case T::number_integer:
    case T::number_unsigned: return "integer `" + v.dump() + "`";
    case T::number_float: return "floating point `" + v.dump() + "`";
    case T::string: return "string " + v.dump();
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "unexpected value";
  }
}

template <>
std::string check<std::string>(const nlohmann::json& v) {
  return v.is_string() ? "" : "invalid type: " + describe(v) + ", expected a string";
}

// 4294967295 passes, 4294967296 and -1 are an "invalid value", and 1.0 is an "invalid type"
// because it is stored as a float.
template <>
std::string check<std::uint32_t>(const nlohmann::json& v) {
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= 0xFFFFFFFFull ? "" : "invalid value: " + describe(v) + ", expected u32";
  if (v.is_number_integer())  // only negatives land here
    return v.get<std::int64_t>() >= 0 ? "" : "invalid value: " + describe(v) + ", expected u32";
  return "invalid type: " + describe(v) + ", expected u32";
}

template <>
std::string check<std::vector<std::string>>(const nlohmann::json& v) {
  if (!v.is_array()) return "invalid type: " + describe(v) + ", expected a sequence";
  // The first bad element is described, not the list: ["a", 1] gives "invalid type: integer `1`,
  // expected a string".
  for (const auto& e : v)
    if (!e.is_string()) return "invalid type: " + describe(e) + ", expected a string";
  return "";
}

template <>
std::string convert<std::string>(const nlohmann::json& v) {
  return v.get<std::string>();
}
// The narrowing cast loses nothing, since check has limited the value to 32 bits.
template <>
std::uint32_t convert<std::uint32_t>(const nlohmann::json& v) {
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}
template <>
std::vector<std::string> convert<std::vector<std::string>>(const nlohmann::json& v) {
  return v.get<std::vector<std::string>>();
}

}  // namespace quorvel::args
