// Tokens: the token endpoint's reply, the access token in memory, the refresh token in the
// keychain (one item per portal address), and the refresh request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/keychain.hpp"
#include "util/json_record.hpp"
#include "util/runtime.hpp"

namespace quorvel::api {
class HttpClient;
struct HttpResponse;
}  // namespace quorvel::api

namespace quorvel::auth {

using Clock = std::chrono::steady_clock;

// The reply of "/api/v1/app/token" (code exchange and refresh).
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
};
void decode(const json_record::Value& v, TokenResponse& out);

// The access token held in memory.
struct Tokens {
  std::string access;
  Clock::time_point expires_at;
};

// A token is given up 60 seconds before the lifetime the portal states.
Clock::time_point expiry(std::uint64_t expires_in, Clock::time_point now);

inline constexpr const char* kKeychainService = "Quorvel Desktop";
inline constexpr const char* kAppVersion = "0.1.0";

// Keychain item (service kKeychainService, account = portal address). These block.
// Throws AppError: "钥匙串不可用：…" when the keychain refuses the item, "无法写入钥匙串：…"
// when writing fails.
void store_refresh(platform::Keychain& kc, const std::string& portal, const std::string& token);
// Nothing on any failure.
std::optional<std::string> stored_refresh(platform::Keychain& kc, const std::string& portal);
// Never fails; a missing item is fine.
void forget_refresh(platform::Keychain& kc, const std::string& portal) noexcept;

// Reads a 2xx token reply. Throws AppError (Http) when the body is not a token reply.
TokenResponse read_token_reply(const api::HttpResponse& r);

// One refresh at the token endpoint: the reply, or nothing when the portal rejected the
// refresh token (400). Throws AppError: Http without a reply, "门户暂时不可用（HTTP {}）" for
// another status.
awaitable<std::optional<TokenResponse>> refresh(api::HttpClient& http, const std::string& portal,
                                                const std::string& refresh_token);

}  // namespace quorvel::auth
