// The portal's HTTPS API client: one per portal address, shared by every command.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/http.hpp"
#include "api/records.hpp"
#include "auth/tokens.hpp"
#include "platform/keychain.hpp"
#include "util/async_lock.hpp"
#include "util/json_record.hpp"
#include "util/runtime.hpp"

namespace quorvel {
class Host;
}

namespace quorvel::api {

class Api {
 public:
  static std::shared_ptr<Api> create(std::string portal, Host& host);
  static std::shared_ptr<Api> create(std::string portal, platform::Keychain& keychain);
  ~Api();

  const std::string& portal() const { return portal_; }
  HttpClient& http() { return *http_; }

  // One request to "{portal}/api/v1/app{path}" with a bearer token (renewed once on 401);
  // the reply as a generic JSON value (objects in ascending key order), null for 204.
  // Throws AppError (SignedOut, Msg, Http).
  awaitable<nlohmann::json> call(std::string method, std::string path,
                                 std::optional<nlohmann::json> body = std::nullopt);

  // The same, with the reply decoded into a record or list of records (api/records.hpp):
  // a 2xx body that does not decode is Http "error decoding response body", a 204 is decoded
  // from null and fails with the decoder's text as Msg.
  template <class T>
  awaitable<T> call_as(std::string method, std::string path,
                       std::optional<nlohmann::json> body = std::nullopt) {
    T out{};
    std::function<void(const json_record::Value&)> read = [&out](const json_record::Value& v) { decode(v, out); };
    co_await call_with(std::move(method), std::move(path), std::move(body), std::move(read));
    co_return out;
  }

  // The access token for one request, refreshed when it expires (or always, with force).
  // Concurrent callers share one refresh. Throws AppError.
  awaitable<std::string> access(bool force);
  // After a sign-in: the refresh token to the keychain, then the access token to the slot.
  awaitable<void> set_tokens(const auth::TokenResponse& reply);
  // Empties the slot and deletes the stored refresh token. Never fails.
  awaitable<void> sign_out_local();
  // Tokens in memory, or a refresh token stored for this portal.
  awaitable<bool> signed_in();
  // Tells the portal (any failure ignored), then signs out locally.
  awaitable<void> sign_out();

  // Keychain calls, on a thread of their own (they block).
  awaitable<std::optional<std::string>> stored_refresh();

 private:
  Api(std::string portal, platform::Keychain& keychain);

  awaitable<void> call_with(std::string method, std::string path, std::optional<nlohmann::json> body,
                            std::function<void(const json_record::Value&)> decode);
  // Not a coroutine itself: the call goes straight to co_spawn, so `f` lives in the spawned
  // frame only.
  template <class F>
  awaitable<std::invoke_result_t<F>> blocking(F f) {
    using R = std::invoke_result_t<F>;
    return asio::co_spawn(
        keychain_pool_->get_executor(), [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); },
        asio::use_awaitable);
  }

  std::string portal_;
  std::unique_ptr<HttpClient> http_;
  Guarded<std::optional<auth::Tokens>> tokens_;
  platform::Keychain& keychain_;
  std::unique_ptr<asio::thread_pool> keychain_pool_;
};

// The compact JSON text of a request body: members in ascending key order.
std::string body_text(const nlohmann::json& body);

}  // namespace quorvel::api
