/*
 * Runs the account commands as coroutines that get the portal client from the app and return their
 * result as ordered JSON. Failures leave as exceptions. Signing in must store its tokens before
 * asking for /me, because that request takes its bearer token from them.
 */
#include "api/commands.hpp"

#include "api/api.hpp"
#include "api/records.hpp"
#include "app/app.hpp"
#include "auth/sign_in.hpp"
#include "error/app_error.hpp"

namespace quorvel {
namespace {

// Generic JSON keeps its members in ascending key order when it becomes a result.
nlohmann::ordered_json as_result(const nlohmann::json& j) { return nlohmann::ordered_json(j); }

}  // namespace

// signed_in looks only at the slot and the keychain, so without a sign-in no request is sent.
awaitable<nlohmann::ordered_json> cmd_status(App& app, Host& host) {
  auto api = co_await app.api(host);
  if (!co_await api->signed_in()) throw AppError::signed_out();
  std::string method = "GET", path = "/me";
  co_return as_result(co_await api->call(std::move(method), std::move(path)));
}

awaitable<nlohmann::ordered_json> cmd_sign_in(App& app, Host& host) {
  auto api = co_await app.api(host);
  auto open = [&host](const std::string& url) {
    try {
      host.open_url(url);
    } catch (const AppError& e) {
      throw AppError::msg("无法打开浏览器：" + (e.kind() == AppError::Kind::Msg ? e.detail() : e.display()));
    } catch (const std::exception& e) {
      throw AppError::msg(std::string("无法打开浏览器：") + e.what());
    }
  };
  auth::TokenResponse reply = co_await auth::sign_in(*api, open);
  co_await api->set_tokens(reply);
  // The tokens are already stored, so a focus failure must not turn the sign-in into an error.
  try {
    host.focus_main_window();
  } catch (...) {
    // coming back to the window is a courtesy
  }
  std::string method = "GET", path = "/me";
  co_return as_result(co_await api->call(std::move(method), std::move(path)));
}

// Connections are closed while the sign-in still exists; if that throws, the sign-out is not
// reached.
awaitable<nlohmann::ordered_json> cmd_sign_out(App& app, Host& host) {
  co_await app.disconnect_all();
  auto api = co_await app.api(host);
  co_await api->sign_out();
  co_return nullptr;
}

awaitable<nlohmann::ordered_json> cmd_devices(App& app, Host& host) {
  auto api = co_await app.api(host);
  std::string method = "GET", path = "/devices";
  co_return api::encode(co_await api->call_as<std::vector<api::Device>>(std::move(method), std::move(path)));
}

}  // namespace quorvel
