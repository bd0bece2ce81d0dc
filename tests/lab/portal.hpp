// The test portal (tests/fixtures/portal/portal.py) as a process owned by a test, and a tiny
// blocking HTTP/1.1 client for loopback peers (the portal's control API, following its
// redirects, playing the browser against the sign-in listener).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lab/fixture_process.hpp"

namespace quorvel::lab {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;  // the whole answer as received
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// One request on its own connection (Connection: close) to 127.0.0.1:port. Throws
// std::runtime_error when the peer cannot be reached or the answer does not arrive in time.
HttpReply http(unsigned short port, const std::string& method, const std::string& target,
               const std::optional<nlohmann::json>& body = std::nullopt,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
// The same for an absolute URL "http://127.0.0.1:PORT/..." (the only host accepted).
HttpReply http_url(const std::string& url, const std::string& method = "GET");

class TestPortal {
 public:
  // Starts /usr/bin/python3 with `script` (default: the portal fixture) and reads its port.
  explicit TestPortal(std::string script = {});
  TestPortal(const TestPortal&) = delete;
  TestPortal& operator=(const TestPortal&) = delete;

  unsigned short port() const { return port_; }
  // The portal's first line (its port, and whatever else the script tells about itself).
  const nlohmann::json& description() const { return process_.description(); }
  // "http://127.0.0.1:PORT", the portal address the client is configured with.
  std::string address() const;

  // Control API.
  void script(const nlohmann::json& rules);  // appends {"rules": rules}
  void set_state(const nlohmann::json& state);
  nlohmann::json tokens();  // a fresh token pair, no browser
  void expire_access();
  void reset();
  nlohmann::json counters();
  int count(const std::string& method_and_path);  // e.g. "GET /api/v1/app/me"
  int grants(const std::string& grant_type);
  nlohmann::json log();

  // Closes the portal's stdin and waits for it to end (killing it after a few seconds).
  void stop();

 private:
  FixtureProcess process_;
  unsigned short port_ = 0;
};

}  // namespace quorvel::lab
