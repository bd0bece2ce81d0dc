// The command table and the one dispatch function that every front end calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {

class App;
class Host;

// The answer to one call: a result, or an error reply (always a JSON string). Results keep
// their members in the order the body wrote them (records in declaration order).
struct Outcome {
  bool ok = false;
  nlohmann::ordered_json value;
};
// Called exactly once per call, from any thread.
using Reply = std::function<void(Outcome)>;

// Starts the named command and returns true, or returns false (and never calls `reply`) when
// the name is not one of the nineteen. Must be called in the order the page made the calls.
bool dispatch(App& app, Host& host, std::string_view name, nlohmann::json args, Reply reply);

// The front end's rejection of a name that dispatch did not take.
std::string command_not_found(std::string_view name);

// The names of the table, in table order.
const std::vector<std::string_view>& command_names();

}  // namespace quorvel
