// Decoding of command arguments from the page's JSON object, with the texts the page sees.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::args {

// The whole rejection text: "invalid args `key` for command `cmd`: …".
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a JSON value is named in a decoder message ("integer `-1`", "string \"x\"", "map", …).
std::string describe(const nlohmann::json& v);

// The decoder's own message, or empty when `v` converts to T.
template <class T>
std::string check(const nlohmann::json& v);

template <class T>
T convert(const nlohmann::json& v);

// Looks `key` up in `args` and converts it; throws DecodeError with the page's text.
template <class T>
T get(const nlohmann::json& args, std::string_view key, std::string_view cmd) {
  std::string why;
  const nlohmann::json* v = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) v = &*it;
  }
  if (!v) {
    why = "command " + std::string(cmd) + " missing required key " + std::string(key);
  } else {
    why = check<T>(*v);
  }
  if (!why.empty())
    throw DecodeError("invalid args `" + std::string(key) + "` for command `" + std::string(cmd) +
                      "`: " + why);
  return convert<T>(*v);
}

template <>
std::string check<std::string>(const nlohmann::json& v);
template <>
std::string check<std::uint32_t>(const nlohmann::json& v);
template <>
std::string check<std::vector<std::string>>(const nlohmann::json& v);
template <>
std::string convert<std::string>(const nlohmann::json& v);
template <>
std::uint32_t convert<std::uint32_t>(const nlohmann::json& v);
template <>
std::vector<std::string> convert<std::vector<std::string>>(const nlohmann::json& v);

}  // namespace quorvel::args
