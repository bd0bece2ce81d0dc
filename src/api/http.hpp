// The HTTP client of the portal API (the only user of libcurl).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "util/runtime.hpp"

namespace quorvel::api {

struct HttpRequest {
  std::string method;                   // "GET", "POST", ...
  std::string url;
  std::optional<std::string> bearer;    // Authorization: Bearer ...
  std::optional<std::string> json_body; // sent with Content-Type: application/json
};

struct HttpResponse {
  long status = 0;
  std::string url;
  std::string body;
  // Set when the head arrived but reading the body failed: the client's text for it.
  std::optional<std::string> body_error;
};

// "<what> for url (<url>)": how the client words a failure of a request.
std::string failure_text(std::string_view what, std::string_view url);

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole reply. Throws AppError (Http) when the request
  // cannot be built or sent, or no reply head arrives within the time-out.
  awaitable<HttpResponse> send(HttpRequest req);

  struct Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace quorvel::api
