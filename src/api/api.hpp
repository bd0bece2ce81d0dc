// The portal's HTTPS API client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/runtime.hpp"

namespace quorvel {
class Host;
}

namespace quorvel::api {

class Api {
 public:
  static std::shared_ptr<Api> create(std::string portal, Host& host);
  const std::string& portal() const { return portal_; }

  // One request to "{portal}/api/v1/app{path}" with a bearer token (refreshed when needed);
  // the JSON reply body, null for 204. Throws AppError (SignedOut, Msg, Http).
  awaitable<nlohmann::json> call(std::string method, std::string path,
                                 std::optional<nlohmann::json> body = std::nullopt);

 private:
  explicit Api(std::string portal) : portal_(std::move(portal)) {}
  std::string portal_;
};

}  // namespace quorvel::api
