#include "api/api.hpp"

namespace quorvel::api {

std::shared_ptr<Api> Api::create(std::string portal, Host&) {
  return std::shared_ptr<Api>(new Api(std::move(portal)));
}

}  // namespace quorvel::api
