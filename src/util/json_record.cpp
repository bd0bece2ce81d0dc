/*
 * Turns JSON text into a tree of Value, converts that tree to and from nlohmann's own type, and
 * reads typed fields out of it. The parser's events drive a stack of open containers: a finished
 * value joins the container on top, and the outermost one becomes the root. read_record then
 * matches members to the caller's field list and hands values to the field readers. The first
 * mismatch met is thrown as DecodeError, and whatever the readers did before it is not undone.
 */
#include "util/json_record.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quorvel::json_record {
namespace {

// Builds a Value from the parser's events, refusing nesting beyond kMaxDepth.
class Builder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.b = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t n) {
    Value v;
    v.kind = Value::Kind::Int;
    v.i = n;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Uint;
    v.u = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t x, const string_t&) {
    Value v;
    v.kind = Value::Kind::Float;
    v.f = x;
    return put(std::move(v));
  }
  bool string(string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.s = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    Value v;
    v.kind = Value::Kind::Object;
    return open(std::move(v));
  }
  // Held until its value is complete. In {"a":{"b":1}} the keys stack up as a, b; the 1 takes b,
  // and the inner object takes a when it closes.
  bool key(string_t& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    Value v;
    v.kind = Value::Kind::Array;
    return open(std::move(v));
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool open(Value v) {
    // Tested before the push, so 128 containers may be open at once and the 129th is refused.
    // Returning false ends the parse without a call to parse_error, so the text is set here.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    // Taken off the stack first, so that put() sees the enclosing container on top, or an empty
    // stack when this was the root.
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(v));
  }
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::Array) {
      top.items.push_back(std::move(v));
    } else {
      top.members.emplace_back(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
    return true;
  }

  std::vector<Value> stack_;
  std::vector<std::string> keys_;
  Value root_;
  std::string error_;
};

std::string float_text(double f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", f);
  // The shortest text that reads back as the same number.
  for (int prec = 1; prec <= 17; ++prec) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*g", prec, f);
    // 2.5 at one digit prints as 2, which reads back differently; at two digits it prints as 2.5
    // and is returned.
    if (std::strtod(b, nullptr) == f) return b;
  }
  // Reached by NaN, which equals nothing, itself included; other values have read back exactly by
  // 17 digits.
  return buf;
}

}  // namespace

Value parse(std::string_view text) {
  Builder b;
  bool ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true, false);
  // The parser reports failure as a bare false; the reason is whatever text the builder kept, from
  // a syntax error or from the depth limit.
  if (!ok) throw DecodeError(b.error().empty() ? "invalid JSON" : b.error());
  return b.take();
}

Value from_json(const nlohmann::json& j) {
  Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Value::Kind::Bool;
      v.b = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      v.kind = Value::Kind::Int;
      v.i = j.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Value::Kind::Uint;
      v.u = j.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      v.kind = Value::Kind::Float;
      v.f = j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Value::Kind::String;
      v.s = j.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      v.kind = Value::Kind::Array;
      for (const auto& e : j) v.items.push_back(from_json(e));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Value::Kind::Object;
      for (auto it = j.begin(); it != j.end(); ++it) v.members.emplace_back(it.key(), from_json(*it));
      break;
    // Binary data has no Kind of its own and stays Null, as a discarded value does.
    case nlohmann::json::value_t::binary:
      break;
  }
  return v;
}

nlohmann::json to_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.b;
    case Value::Kind::Int: return v.i;
    case Value::Kind::Uint: return v.u;
    case Value::Kind::Float: return v.f;
    case Value::Kind::String: return v.s;
    case Value::Kind::Array: {
      // Made an array explicitly: a default json is null, so an empty list would otherwise come
      // out as null instead of [].
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : v.items) a.push_back(to_json(e));
      return a;
    }
    case Value::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, e] : v.members) o[k] = to_json(e);  // a repeated key: last one wins
      return o;
    }
  }
  return nullptr;
}

std::string unexpected(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Int: return "integer `" + std::to_string(v.i) + "`";
    case Value::Kind::Uint: return "integer `" + std::to_string(v.u) + "`";
    case Value::Kind::Float: return "floating point `" + float_text(v.f) + "`";
    // dump() adds the quotes and escapes. With the replace handler, invalid UTF-8 in a string that
    // came through from_json cannot make the error text itself throw.
    case Value::Kind::String: return "string " + nlohmann::json(v.s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

void invalid_type(const Value& v, std::string_view expected) {
  throw DecodeError("invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

std::string read_string(const Value& v) {
  if (v.kind != Value::Kind::String) invalid_type(v, "a string");
  return v.s;
}

bool read_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) invalid_type(v, "a boolean");
  return v.b;
}

std::uint64_t read_u64(const Value& v) {
  if (v.kind == Value::Kind::Uint) return v.u;
  // The parser gives Int for numbers with a minus sign, but json built in code may hold 5 as a
  // signed integer, so the sign decides here. -1 is reported as an invalid value, not an invalid
  // type.
  if (v.kind == Value::Kind::Int) {
    if (v.i >= 0) return static_cast<std::uint64_t>(v.i);
    throw DecodeError("invalid value: " + unexpected(v) + ", expected u64");
  }
  invalid_type(v, "u64");
}

std::optional<std::string> read_opt_string(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return read_string(v);
}

void read_record(const Value& v, std::string_view name, std::initializer_list<Field> fields) {
  const std::string record = "struct " + std::string(name);
  if (v.kind == Value::Kind::Array) {
    const std::size_t want = fields.size();
    std::size_t i = 0;
    for (const Field& f : fields) {
      if (i >= v.items.size()) break;
      const Value& item = v.items[i++];
      // An optional null is passed over in the array form too, but it must still occupy its place.
      if (!(f.optional && item.is_null())) f.read(item);
    }
    // Checked after reading, so a bad item is reported ahead of a wrong count. Two items for a
    // three-field Device give "invalid length 2, expected struct Device with 3 elements".
    if (v.items.size() != want)
      throw DecodeError("invalid length " + std::to_string(v.items.size()) + ", expected " + record +
                        " with " + std::to_string(want) + " elements");
    return;
  }
  if (v.kind != Value::Kind::Object) invalid_type(v, record);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : v.members) {
    std::size_t i = 0;
    for (const Field& f : fields) {
      if (f.key == key) {
        if (seen[i]) throw DecodeError("duplicate field `" + key + "`");
        // Marked before the null test, so {"a":null,"a":1} is still a duplicate. Unknown keys
        // match no field and may repeat freely.
        seen[i] = true;
        if (!(f.optional && value.is_null())) f.read(value);
        break;
      }
      ++i;
    }
  }
  std::size_t i = 0;
  for (const Field& f : fields) {
    // Runs after all members are read, so a wrong type in a present field is reported before a
    // missing one. Of several missing fields, the first in declaration order is named.
    if (!seen[i] && !f.optional) throw DecodeError("missing field `" + std::string(f.key) + "`");
    ++i;
  }
}

}  // namespace quorvel::json_record
