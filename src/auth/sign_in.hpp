// Browser sign-in: PKCE (S256) through the system browser and a one-shot listener on the
// loopback address that receives the authorization code.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "auth/tokens.hpp"
#include "util/runtime.hpp"

namespace quorvel::api {
class Api;
}

namespace quorvel::auth {

// n random bytes in base64url without padding.
std::string random_b64(std::size_t n);
// base64url(SHA-256(verifier)) without padding.
std::string code_challenge(std::string_view verifier);
// The machine's host name without ".local" endings; "未命名电脑" when there is none.
std::string computer_name();
std::string computer_name_from(const std::optional<std::string>& host_name);

// The application/x-www-form-urlencoded serialization of one name or value.
std::string form_encode(std::string_view s);
// The pairs of a form-encoded query (plus as space, escapes decoded, invalid UTF-8 replaced).
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

// The path and query (without "?"; nothing when absent) of "http://127.0.0.1" followed by
// `target`, as a web browser's URL parser reads it; nothing when it does not parse.
struct Target {
  std::string path;
  std::optional<std::string> query;
};
std::optional<Target> parse_target(std::string_view target);

struct WaitLimits {
  std::chrono::steady_clock::duration total = std::chrono::seconds(600);
  std::chrono::steady_clock::duration per_connection = std::chrono::seconds(10);
};

// Serves the listener until a callback to "/cb" with the expected state arrives: returns its
// code. Each connection is served by a task of its own; a connection that sends no request
// line in per_connection is closed. Throws AppError: "已在浏览器中拒绝授权", "授权失败",
// "等待浏览器授权超时，请重新登录" after `total`, Io when the listener fails (running short of
// descriptors or buffers only pauses the accepting).
awaitable<std::string> wait_for_code(asio::ip::tcp::acceptor listener, std::string state,
                                     WaitLimits limits = {});

// The answer for the callback's outcome: the full HTTP response text.
std::string callback_page(std::string_view text);

// Hands the authorization URL to the browser. Throws AppError ("无法打开浏览器：…").
using Opener = std::function<void(const std::string& url)>;

// The whole browser flow up to the code exchange; the token reply. Throws AppError.
awaitable<TokenResponse> sign_in(api::Api& api, Opener open, WaitLimits limits = {});

}  // namespace quorvel::auth
