// Reading records from JSON: a parsed value that keeps every member of an object (so a key
// given twice can be told apart), and field-by-field readers whose failure texts name what was
// found and what was expected ("missing field `leaseId`", "invalid type: null, expected a
// sequence", ...).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::json_record {

// The reader's description of the first mismatch.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Member;

struct Value {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Value> items;                             // Array
  std::vector<Member> members;                          // Object, in text order, repeats kept

  bool is_null() const { return kind == Kind::Null; }
};

// One member of an object. A struct of its own rather than std::pair: a pair may not hold a
// type that is still incomplete, as Value is inside its own definition.
struct Member {
  Member(std::string k, Value v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;
  Value second;
};

// Nesting deeper than this is refused.
inline constexpr int kMaxDepth = 128;

// Exactly one JSON value, only white space after it. Throws DecodeError.
Value parse(std::string_view text);
// A value that has already been parsed (objects have no repeated keys then).
Value from_json(const nlohmann::json& j);
// The generic form: members of every object in ascending key order, a repeated key keeping
// its last value.
nlohmann::json to_json(const Value& v);

// How a found value is named in the texts: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Value& v);
[[noreturn]] void invalid_type(const Value& v, std::string_view expected);

std::string read_string(const Value& v);
bool read_bool(const Value& v);
std::uint64_t read_u64(const Value& v);
std::optional<std::string> read_opt_string(const Value& v);  // null: nothing

template <class T, class F>
std::vector<T> read_list(const Value& v, F&& each) {
  if (v.kind != Value::Kind::Array) invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) out.push_back(each(item));
  return out;
}

// One field of a record, in declaration order. `read` is not called for an absent optional
// field (missing key, or null in object form).
struct Field {
  std::string_view key;
  bool optional;
  std::function<void(const Value&)> read;
};

// Reads a record named `name` ("Device") from an object (unknown keys skipped, a known key
// twice fails) or from an array holding exactly the field values in order.
void read_record(const Value& v, std::string_view name, std::initializer_list<Field> fields);

}  // namespace quorvel::json_record
