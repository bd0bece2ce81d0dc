/*
 * Sends authenticated requests to the portal and keeps the tokens they need. A request runs
 * through call_with, which asks access for a bearer token; access serves it from the locked slot,
 * or trades the refresh token from the keychain for a new pair. Keychain calls go through a pool
 * of one thread, so they run one at a time and off the caller's executor. Signing in fills both
 * places and signing out empties both.
 */
#include "api/api.hpp"

#include "app/host.hpp"
#include "error/app_error.hpp"

namespace quorvel::api {

// Invalid UTF-8 is replaced with U+FFFD; the default handler would make dump throw instead.
std::string body_text(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Throughout: no temporary with a destructor (a lambda, a request) inside a co_await
// expression. GCC 12 destroys such temporaries twice; they are named locals instead.

Api::Api(std::string portal, platform::Keychain& keychain)
    : portal_(std::move(portal)),
      http_(std::make_unique<HttpClient>()),
      keychain_(keychain),
      keychain_pool_(std::make_unique<asio::thread_pool>(1)) {}

// Waits for keychain work already queued, since those jobs hold a reference to the keychain.
Api::~Api() {
  keychain_pool_->join();
}

std::shared_ptr<Api> Api::create(std::string portal, Host& host) {
  return create(std::move(portal), host.keychain());
}

std::shared_ptr<Api> Api::create(std::string portal, platform::Keychain& keychain) {
  return std::shared_ptr<Api>(new Api(std::move(portal), keychain));
}

awaitable<nlohmann::json> Api::call(std::string method, std::string path,
                                    std::optional<nlohmann::json> body) {
  nlohmann::json out;
  std::function<void(const json_record::Value&)> read = [&out](const json_record::Value& v) {
    out = json_record::to_json(v);
  };
  co_await call_with(std::move(method), std::move(path), std::move(body), std::move(read));
  co_return out;
}

awaitable<void> Api::call_with(std::string method, std::string path, std::optional<nlohmann::json> body,
                               std::function<void(const json_record::Value&)> decode) {
  const std::string url = portal_ + "/api/v1/app" + path;
  std::optional<std::string> text;
  if (body) text = body_text(*body);
  // Two tries at most: the first may use the cached token, and a 401 repeats the request with a
  // forced refresh. A second 401 clears the local sign-in.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string token = co_await access(attempt == 1);
    HttpRequest req{method, url, token, text};
    HttpResponse r = co_await http_->send(std::move(req));
    if (r.status == 401) {
      if (attempt == 0) continue;
      co_await sign_out_local();
      throw AppError::signed_out();
    }
    if (r.status >= 200 && r.status <= 299) {
      if (r.status == 204) {
        try {
          decode(json_record::Value{});
        } catch (const json_record::DecodeError& e) {
          throw AppError::msg(e.what());
        }
        co_return;
      }
      if (r.body_error) throw AppError::http(*r.body_error);
      try {
        decode(json_record::parse(r.body));
      } catch (const json_record::DecodeError&) {
        throw AppError::http(failure_text("error decoding response body", url));
      }
      co_return;
    }
    // Stays null when the body was cut short or is not JSON, so an error status still gets the
    // generic text, such as "请求失败（HTTP 500）".
    nlohmann::json reply = nullptr;
    if (!r.body_error) {
      try {
        reply = json_record::to_json(json_record::parse(r.body));
      } catch (const json_record::DecodeError&) {
        reply = nullptr;
      }
    }
    if (reply.is_object()) {
      auto m = reply.find("message");
      if (m != reply.end() && m->is_string()) throw AppError::msg(m->get<std::string>());
    }
    throw AppError::msg("请求失败（HTTP " + std::to_string(r.status) + "）");
  }
  throw AppError::signed_out();  // not reached: the second 401 returns above
}

// The slot stays locked across the whole refresh, so unforced callers waiting on it find the new
// token instead of spending the refresh token again.
awaitable<std::string> Api::access(bool force) {
  auto slot = co_await tokens_.lock();
  if (*slot && !force && auth::Clock::now() < (*slot)->expires_at) co_return (*slot)->access;

  std::optional<std::string> refresh_token = co_await stored_refresh();
  if (!refresh_token) {
    slot->reset();
    throw AppError::signed_out();
  }
  // An empty reply ends the sign-in in the slot and in the keychain; an exception passes through
  // with the slot left as it was.
  std::optional<auth::TokenResponse> reply = co_await auth::refresh(*http_, portal_, *refresh_token);
  if (!reply) {
    slot->reset();
    auto forget = [&kc = keychain_, portal = portal_] { auth::forget_refresh(kc, portal); };
    co_await blocking(std::move(forget));
    throw AppError::signed_out();
  }
  // The new refresh token is stored before the slot changes: if storing throws, the slot keeps its
  // old content.
  auto store = [&kc = keychain_, portal = portal_, token = reply->refresh_token] {
    auth::store_refresh(kc, portal, token);
  };
  co_await blocking(std::move(store));
  *slot = auth::Tokens{reply->access_token, auth::expiry(reply->expires_in, auth::Clock::now())};
  co_return reply->access_token;
}

awaitable<void> Api::set_tokens(const auth::TokenResponse& reply) {
  auto store = [&kc = keychain_, portal = portal_, token = reply.refresh_token] {
    auth::store_refresh(kc, portal, token);
  };
  co_await blocking(std::move(store));
  // Expiry is counted before waiting for the lock, so that wait cannot lengthen the token's life.
  auth::Tokens fresh{reply.access_token, auth::expiry(reply.expires_in, auth::Clock::now())};
  auto slot = co_await tokens_.lock();
  *slot = std::move(fresh);
}

awaitable<void> Api::sign_out_local() {
  {
    // The inner scope releases the slot before the blocking keychain call.
    auto slot = co_await tokens_.lock();
    slot->reset();
  }
  auto forget = [&kc = keychain_, portal = portal_] { auth::forget_refresh(kc, portal); };
  co_await blocking(std::move(forget));
}

awaitable<std::optional<std::string>> Api::stored_refresh() {
  auto lookup = [&kc = keychain_, portal = portal_] { return auth::stored_refresh(kc, portal); };
  co_return co_await blocking(std::move(lookup));
}

awaitable<bool> Api::signed_in() {
  {
    auto slot = co_await tokens_.lock();
    // An expired access token counts too, as its expiry is not checked here.
    if (*slot) co_return true;
  }
  co_return (co_await stored_refresh()).has_value();
}

// The portal is told first because that request needs the tokens that sign_out_local removes.
awaitable<void> Api::sign_out() {
  try {
    std::string method = "POST", path = "/sign-out";
    co_await call(std::move(method), std::move(path));
  } catch (const std::exception&) {
    // the portal's answer does not matter: signing out locally happens anyway
  }
  co_await sign_out_local();
}

}  // namespace quorvel::api
