// The HTTP client of the portal API (the only user of libcurl).
#pragma once

#include <filesystem>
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

// The text that is requested for `url`: its serialization by the URL Standard, or `url` itself
// when it does not parse (it then fails as it is). Request URLs begin with the portal address as
// the user typed it, and curl does not read every form a browser accepts ("HTTPS://X", "https:x",
// backslashes, "0x7f.1"). Failure texts and HttpResponse::url carry this text.
std::string request_url(std::string_view url);

// "<what> for url (<url>)": how the client words a failure of a request.
std::string failure_text(std::string_view what, std::string_view url);

// Mozilla's list of root authorities as the distribution ships it: one PEM file per authority.
// Authorities added to the system's store locally are not in it.
inline constexpr const char* kMozillaRoots = "/usr/share/ca-certificates/mozilla";

// The text of every "*.crt" file in `folder`, in name order, each ending in a line end; empty
// when the folder holds none or cannot be read.
std::string roots_from(const std::filesystem::path& folder);

class HttpClient {
 public:
  // Trusts exactly the authorities of kMozillaRoots (read once per process).
  HttpClient();
  // Trusts exactly the authorities in `roots_pem`, and no others.
  explicit HttpClient(std::string roots_pem);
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
