// A Python test fixture as a child process owned by a test: started with its standard input
// on a pipe, it prints one JSON line describing itself, and it stops when that input closes.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::lab {

class FixtureProcess {
 public:
  // Starts /usr/bin/python3 `script` and waits up to `timeout` for its first line. Throws
  // std::runtime_error (naming `what`) when it does not start or that line is not JSON.
  FixtureProcess(const std::string& script, const std::string& what,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~FixtureProcess();
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  const nlohmann::json& description() const { return description_; }
  // Closes the fixture's input and waits for it to end, killing it after `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  nlohmann::json description_;
};

}  // namespace quorvel::lab
