/*
 * Turns token endpoint replies into TokenResponse values, works out when an access token expires,
 * and keeps the refresh token in the keychain under the portal's address. refresh posts a refresh
 * token and hands a 2xx reply to read_token_reply, which parses the body and fills the result
 * through decode. Writing to the keychain reports failures, while reading and removing swallow
 * them.
 */
#include "auth/tokens.hpp"

#include <limits>

#include "api/http.hpp"
#include "error/app_error.hpp"

namespace quorvel::auth {

using json_record::Value;

void decode(const Value& v, TokenResponse& t) {
  json_record::read_record(
      v, "TokenResponse",
      {
          {"access_token", false, [&](const Value& x) { t.access_token = json_record::read_string(x); }},
          {"refresh_token", false, [&](const Value& x) { t.refresh_token = json_record::read_string(x); }},
          {"expires_in", false, [&](const Value& x) { t.expires_in = json_record::read_u64(x); }},
      });
}

Clock::time_point expiry(std::uint64_t expires_in, Clock::time_point now) {
  // 3600 gives 3540 seconds; 45 gives 0, so such a token counts as expired at once instead of
  // wrapping around below zero.
  std::uint64_t secs = expires_in > 60 ? expires_in - 60 : 0;
  // Beyond what the clock can hold: the latest point it can.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  // Compared while still unsigned, so a huge lifetime ends here and neither the cast nor the
  // addition below can overflow.
  if (secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

void store_refresh(platform::Keychain& kc, const std::string& portal, const std::string& token) {
  if (portal.empty()) throw AppError::msg("钥匙串不可用：empty account");
  try {
    kc.set(kKeychainService, portal, token);
  } catch (const platform::KeychainUnavailable& e) {
    throw AppError::msg(std::string("钥匙串不可用：") + e.what());
  } catch (const std::exception& e) {
    throw AppError::msg(std::string("无法写入钥匙串：") + e.what());
  }
}

std::optional<std::string> stored_refresh(platform::Keychain& kc, const std::string& portal) {
  if (portal.empty()) return std::nullopt;
  try {
    return kc.get(kKeychainService, portal);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void forget_refresh(platform::Keychain& kc, const std::string& portal) noexcept {
  if (portal.empty()) return;
  // An exception leaving a noexcept function calls std::terminate, so whatever the keychain throws
  // has to stop here.
  try {
    kc.remove(kKeychainService, portal);
  } catch (...) {
  }
}

TokenResponse read_token_reply(const api::HttpResponse& r) {
  if (r.body_error) throw AppError::http(*r.body_error);
  try {
    TokenResponse t;
    decode(json_record::parse(r.body), t);
    return t;
  } catch (const json_record::DecodeError&) {
    throw AppError::http(api::failure_text("error decoding response body", r.url));
  }
}

awaitable<std::optional<TokenResponse>> refresh(api::HttpClient& http, const std::string& portal,
                                                const std::string& refresh_token) {
  nlohmann::json body = {{"app_version", kAppVersion},
                         {"grant_type", "refresh_token"},
                         {"refresh_token", refresh_token}};
  // With the default handler dump throws on invalid UTF-8; replace writes U+FFFD instead.
  api::HttpRequest req{"POST", portal + "/api/v1/app/token", std::nullopt,
                       body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  api::HttpResponse r = co_await http.send(std::move(req));
  // Has to come before the range check, which would report a rejected token as an unavailable
  // portal.
  if (r.status == 400) co_return std::nullopt;
  if (r.status < 200 || r.status > 299)
    throw AppError::msg("门户暂时不可用（HTTP " + std::to_string(r.status) + "）");
  co_return read_token_reply(r);
}

}  // namespace quorvel::auth
