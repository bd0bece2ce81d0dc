#include "api/api.hpp"

#include "app/not_built.hpp"

namespace quorvel::api {

std::shared_ptr<Api> Api::create(std::string portal, Host&) {
  return std::shared_ptr<Api>(new Api(std::move(portal)));
}

}  // namespace quorvel::api

namespace quorvel::api {

awaitable<nlohmann::json> Api::call(std::string, std::string, std::optional<nlohmann::json>) {
  throw not_built("portal requests");
  co_return nullptr;
}

}  // namespace quorvel::api
