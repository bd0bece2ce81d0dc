// The portal's HTTPS API client.
#pragma once

#include <memory>
#include <string>

namespace quorvel {
class Host;
}

namespace quorvel::api {

class Api {
 public:
  static std::shared_ptr<Api> create(std::string portal, Host& host);
  const std::string& portal() const { return portal_; }

 private:
  explicit Api(std::string portal) : portal_(std::move(portal)) {}
  std::string portal_;
};

}  // namespace quorvel::api
