// The portal client against the test portal on 127.0.0.1: tokens, refresh, retries, the
// outcomes of a request and what goes over the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <unistd.h>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/api.hpp"
#include "error/app_error.hpp"
#include "lab/portal.hpp"
#include "platform/keychain.hpp"
#include "util/runtime.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

template <class T>
T await(Runtime& rt, awaitable<T> op) {
  return asio::co_spawn(rt.executor(), std::move(op), asio::use_future).get();
}

// The display text of the failure, or "ok: <reply>".
std::string outcome(Runtime& rt, awaitable<json> op) {
  try {
    return "ok: " + await(rt, std::move(op)).dump();
  } catch (const AppError& e) {
    return e.kind() == AppError::Kind::SignedOut ? "SIGNED_OUT" : e.display();
  }
}

class PortalClient : public ::testing::Test {
 protected:
  void SetUp() override {
    kc = platform::memory_keychain();
    api = api::Api::create(portal.address(), *kc);
  }
  // A refresh token the portal knows, stored as a previous sign-in would have left it.
  std::string seed() {
    std::string rt = portal.tokens()["refresh_token"];
    kc->set("Quorvel Desktop", portal.address(), rt);
    return rt;
  }
  std::optional<std::string> stored() { return kc->get("Quorvel Desktop", portal.address()); }
  json me() {
    return await(rt, api->call("GET", "/me"));
  }

  lab::TestPortal portal;
  Runtime rt{2};
  std::unique_ptr<platform::Keychain> kc;
  std::shared_ptr<api::Api> api;
};

TEST_F(PortalClient, ConcurrentCallsWithAnExpiredTokenShareOneRefresh) {
  json pair = portal.tokens();
  // A sign-in whose access token is already used up (lifetime under a minute).
  await(rt, api->set_tokens(auth::TokenResponse{pair["access_token"], pair["refresh_token"], 30}));
  // A slow token endpoint keeps the refresh under way while the second call arrives.
  portal.script({{{"method", "POST"}, {"path", "/api/v1/app/token"}, {"delay", 0.5}, {"pass", true}}});

  auto a = asio::co_spawn(rt.executor(), api->call("GET", "/me"), asio::use_future);
  auto b = asio::co_spawn(rt.executor(), api->call("GET", "/me"), asio::use_future);
  EXPECT_TRUE(a.get().is_object());
  EXPECT_TRUE(b.get().is_object());
  EXPECT_EQ(portal.grants("refresh_token"), 1);

  std::vector<std::string> bearers;
  for (const auto& r : portal.log())
    if (r["path"] == "/api/v1/app/me") bearers.push_back(r["headers"]["Authorization"]);
  ASSERT_EQ(bearers.size(), 2u);
  EXPECT_EQ(bearers[0], bearers[1]);
  EXPECT_NE(bearers[0], "Bearer " + pair["access_token"].get<std::string>());
  EXPECT_NE(stored(), pair["refresh_token"].get<std::string>()) << "the rotated refresh token is stored";
}

TEST_F(PortalClient, ATokenWithAShortLifetimeIsRefreshedAtEveryUse) {
  seed();
  portal.set_state({{"expires_in", 45}});
  me();
  me();
  EXPECT_EQ(portal.grants("refresh_token"), 2);
  portal.set_state({{"expires_in", 3600}});
  me();
  me();
  EXPECT_EQ(portal.grants("refresh_token"), 3);
}

TEST_F(PortalClient, A401IsRetriedOnceWithAFreshTokenAndTwiceSignsOut) {
  seed();
  me();  // fills the slot
  portal.reset();
  portal.script({{{"method", "GET"}, {"path", "/api/v1/app/me"}, {"status", 401}}});
  EXPECT_TRUE(me().is_object());
  EXPECT_EQ(portal.grants("refresh_token"), 1) << "the retry forces a refresh";
  EXPECT_EQ(portal.count("GET /api/v1/app/me"), 2);

  portal.script({{{"method", "GET"}, {"path", "/api/v1/app/me"}, {"status", 401}, {"times", 2}}});
  EXPECT_EQ(outcome(rt, api->call("GET", "/me")), "SIGNED_OUT");
  EXPECT_EQ(stored(), std::nullopt) << "the keychain item is deleted";
  EXPECT_FALSE(await(rt, api->signed_in()));
  const int requests = portal.count("GET /api/v1/app/me");
  EXPECT_EQ(outcome(rt, api->call("GET", "/me")), "SIGNED_OUT");
  EXPECT_EQ(portal.count("GET /api/v1/app/me"), requests) << "signed out: no request is sent";
}

TEST_F(PortalClient, RefreshOutcomes) {
  struct Case {
    int status;
    std::string outcome;
    bool keeps_item;
  };
  const std::vector<Case> cases = {
      {400, "SIGNED_OUT", false},
      {401, "门户暂时不可用（HTTP 401）", true},
      {503, "门户暂时不可用（HTTP 503）", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string rt_token = seed();
    api = api::Api::create(portal.address(), *kc);
    portal.script({{{"method", "POST"}, {"path", "/api/v1/app/token"}, {"status", c.status}, {"json", json::object()}}});
    EXPECT_EQ(outcome(rt, api->call("GET", "/me")), c.outcome);
    EXPECT_EQ(stored().has_value(), c.keeps_item);
    if (c.keeps_item) EXPECT_EQ(stored(), rt_token);
  }
  // A token reply that does not read is a decoding failure of the client.
  seed();
  portal.script({{{"method", "POST"}, {"path", "/api/v1/app/token"}, {"json", {{"access_token", "a"}}}}});
  EXPECT_EQ(outcome(rt, api->call("GET", "/me")),
            "网络错误：error decoding response body for url (" + portal.address() + "/api/v1/app/token)");
}

TEST_F(PortalClient, ReplyOutcomes) {
  seed();
  me();
  struct Case {
    const char* name;
    json rule;
    std::string path;
    std::string outcome;
  };
  const std::string url = portal.address() + "/api/v1/app";
  const std::vector<Case> cases = {
      {"500 with message", {{"status", 500}, {"json", {{"message", "门户维护中"}}}}, "/me", "门户维护中"},
      {"500 with empty message", {{"status", 500}, {"json", {{"message", ""}}}}, "/me", ""},
      {"502 html", {{"status", 502}, {"raw", "<html>bad gateway</html>"}}, "/me", "请求失败（HTTP 502）"},
      {"404 numeric message", {{"status", 404}, {"json", {{"message", 5}}}}, "/me", "请求失败（HTTP 404）"},
      {"403 message SIGNED_OUT", {{"status", 403}, {"json", {{"message", "SIGNED_OUT"}}}}, "/me", "SIGNED_OUT"},
      {"204 as a value", {{"status", 204}}, "/me", "ok: null"},
      {"200 empty body", {{"status", 200}, {"raw", ""}}, "/me",
       "网络错误：error decoding response body for url (" + url + "/me)"},
      {"200 two values", {{"status", 200}, {"raw", "{} {}"}}, "/me",
       "网络错误：error decoding response body for url (" + url + "/me)"},
      {"200 sorted", {{"status", 200}, {"raw", R"({"z":1,"a":{"y":[{"c":1,"b":2}],"x":0},"z":3})"}}, "/me",
       R"(ok: {"a":{"x":0,"y":[{"b":2,"c":1}]},"z":3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = "/api/v1/app" + c.path;
    portal.script(json::array({rule}));
    EXPECT_EQ(outcome(rt, api->call("GET", c.path)), c.outcome);
  }
}

TEST_F(PortalClient, DeviceListsAreDecodedFromTheBody) {
  seed();
  auto devices = [&] {
    try {
      auto list = await(rt, api->call_as<std::vector<api::Device>>("GET", "/devices"));
      return "ok: " + api::encode(list).dump();
    } catch (const AppError& e) {
      return e.display();
    }
  };
  const std::string url = portal.address() + "/api/v1/app/devices";
  portal.set_state({{"devices", json::array()}});
  EXPECT_EQ(devices(), "ok: []");
  portal.set_state({{"devices", {{{"leaseId", "L1"}, {"assetNo", "A1"}, {"leaseStatus", "active"},
                                  {"online", true}, {"account", "dev"}, {"available", true}, {"x", {1}}}}}});
  EXPECT_EQ(devices(),
            R"(ok: [{"leaseId":"L1","assetNo":"A1","model":null,"chip":null,"leaseStatus":"active","online":true,"account":"dev","available":true,"reason":null}])");
  portal.set_state({{"devices", {{{"assetNo", "A1"}}}}});
  EXPECT_EQ(devices(), "网络错误：error decoding response body for url (" + url + ")");
  portal.script({{{"method", "GET"}, {"path", "/api/v1/app/devices"}, {"status", 204}}});
  EXPECT_EQ(devices(), "invalid type: null, expected a sequence");
}

TEST_F(PortalClient, RequestsCarryTheirHeadersAndSortedCompactBodies) {
  std::string rt_token = seed();
  portal.script({{{"method", "POST"}, {"path", "/api/v1/app/devices/L%201/session"}, {"json", json::object()}}});
  await(rt, api->call("POST", "/devices/L%201/session", json{{"z", 1}, {"a", {{"d", 1}, {"c", "文"}}}}));
  me();
  auto log = portal.log();
  ASSERT_EQ(log.size(), 3u);
  const auto& refresh = log[0];
  EXPECT_EQ(refresh["path"], "/api/v1/app/token");
  EXPECT_EQ(refresh["body"], R"({"app_version":"0.1.0","grant_type":"refresh_token","refresh_token":")" + rt_token + "\"}");
  EXPECT_FALSE(refresh["headers"].contains("Authorization"));
  EXPECT_EQ(refresh["headers"]["Content-Type"], "application/json");
  const auto& post = log[1];
  EXPECT_EQ(post["path"], "/api/v1/app/devices/L%201/session");
  EXPECT_EQ(post["body"], R"({"a":{"c":"文","d":1},"z":1})");
  EXPECT_EQ(post["headers"]["Content-Type"], "application/json");
  for (const auto& r : log) {
    EXPECT_EQ(r["headers"]["User-Agent"], "QuorvelDesktop/0.1.0");
    EXPECT_EQ(r["headers"]["Accept"], "*/*");
  }
  EXPECT_EQ(log[2]["headers"]["Authorization"].get<std::string>().rfind("Bearer at-", 0), 0u);
  EXPECT_FALSE(log[2]["headers"].contains("Content-Type"));
  EXPECT_EQ(log[0]["peer_port"], log[2]["peer_port"]) << "one kept-alive connection";

  // A POST without a body says nothing about a body's type.
  portal.reset();
  await(rt, api->call("POST", "/sign-out"));
  log = portal.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["body"], "");
  EXPECT_FALSE(log[0]["headers"].contains("Content-Type")) << log[0]["headers"].dump();
}

TEST_F(PortalClient, ARepliesBodyIsBoundedAt8MiB) {
  seed();
  me();
  constexpr long kLimit = 8L << 20;
  const std::string too_large = "网络错误：request or response body error for url (" + portal.address() + "/api/v1/app/me)";
  struct Case {
    const char* name;
    json rule;
    std::string outcome;  // "" for a string of the whole size
  };
  const std::vector<Case> cases = {
      {"exactly the bound", {{"fill", kLimit}}, ""},
      {"one byte more, declared", {{"fill", kLimit + 1}}, too_large},
      {"streamed without a length", {{"stream", 64L << 20}}, too_large},
      {"an error status streamed", {{"status", 500}, {"stream", 64L << 20}}, "请求失败（HTTP 500）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = "/api/v1/app/me";
    portal.script(json::array({rule}));
    auto start = std::chrono::steady_clock::now();
    if (c.outcome.empty()) {
      json reply = await(rt, api->call("GET", "/me"));
      ASSERT_TRUE(reply.is_string());
      EXPECT_EQ(reply.get<std::string>().size(), static_cast<std::size_t>(kLimit - 2));
    } else {
      EXPECT_EQ(outcome(rt, api->call("GET", "/me")).substr(0, 200), c.outcome);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "ended by the bound, not the time-out";
  }
  // The client stopped reading soon after the bound: what the portal got rid of is the bound
  // plus what the sockets' buffers hold.
  for (const auto& r : portal.log()) {
    if (r.contains("sent")) {
      EXPECT_LT(r["sent"].get<long>(), 32L << 20);
    }
  }
}

TEST_F(PortalClient, RedirectsAreNotFollowed) {
  lab::TestPortal elsewhere;
  std::string rt_token = seed();
  me();
  struct Case {
    const char* name;
    json rule;
    std::string method, path;
    std::optional<json> body;
    std::string outcome;
  };
  const std::string other = elsewhere.address() + "/api/v1/app";
  const std::vector<Case> cases = {
      {"307 of a POST to another origin",
       {{"method", "POST"}, {"path", "/api/v1/app/devices/L1/session"}, {"status", 307},
        {"headers", {{"Location", other + "/devices/L1/session"}}}},
       "POST", "/devices/L1/session", json{{"publicKey", "ssh-ed25519 AAAA"}}, "请求失败（HTTP 307）"},
      {"302 to another origin",
       {{"method", "GET"}, {"path", "/api/v1/app/me"}, {"status", 302}, {"headers", {{"Location", other + "/me"}}}},
       "GET", "/me", std::nullopt, "请求失败（HTTP 302）"},
      {"301 on the same origin",
       {{"method", "GET"}, {"path", "/api/v1/app/devices"}, {"status", 301},
        {"headers", {{"Location", portal.address() + "/api/v1/app/me"}}}},
       "GET", "/devices", std::nullopt, "请求失败（HTTP 301）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal.script(json::array({c.rule}));
    EXPECT_EQ(outcome(rt, api->call(c.method, c.path, c.body)), c.outcome);
  }
  // /me was asked for by the first call and the 302 case; the 301 to it was not followed.
  EXPECT_EQ(portal.count("GET /api/v1/app/me"), 2) << "the same-origin redirect was not followed either";

  // A refresh redirected elsewhere: the refresh token does not travel with it.
  portal.script({{{"method", "POST"}, {"path", "/api/v1/app/token"}, {"status", 307},
                  {"headers", {{"Location", other + "/token"}}}}});
  auto fresh = api::Api::create(portal.address(), *kc);
  EXPECT_EQ(outcome(rt, fresh->call("GET", "/me")), "门户暂时不可用（HTTP 307）");
  EXPECT_EQ(elsewhere.log(), json::array()) << "nothing reached the other origin";
}

TEST_F(PortalClient, APortalThatCannotBeReached) {
  unsigned short closed;
  {
    lab::TestPortal gone;
    closed = gone.port();
  }
  std::string address = "http://127.0.0.1:" + std::to_string(closed);
  auto lost = api::Api::create(address, *kc);
  await(rt, lost->set_tokens(auth::TokenResponse{"a", "r", 3600}));
  EXPECT_EQ(outcome(rt, lost->call("GET", "/me")),
            "网络错误：error sending request for url (" + address + "/api/v1/app/me)");
  // Without a usable access token the refresh is what fails.
  auto fresh = api::Api::create(address, *kc);
  EXPECT_EQ(outcome(rt, fresh->call("GET", "/me")),
            "网络错误：error sending request for url (" + address + "/api/v1/app/token)");
  EXPECT_EQ(kc->get("Quorvel Desktop", address), "r") << "a failed refresh keeps the stored token";
}

TEST_F(PortalClient, AddressesInEveryFormABrowserAcceptsReachThePortal) {
  const std::string port = ":" + std::to_string(portal.port());
  for (const std::string& typed : {"HTTP://127.0.0.1" + port, R"(http:\\127.0.0.1)" + port,
                                   "http:127.0.0.1" + port, "http://0x7f.1" + port}) {
    SCOPED_TRACE(typed);
    kc->set("Quorvel Desktop", typed, portal.tokens()["refresh_token"]);
    auto client = api::Api::create(typed, *kc);
    const int refreshes = portal.grants("refresh_token");
    const int calls = portal.count("GET /api/v1/app/me");
    EXPECT_EQ(outcome(rt, client->call("GET", "/me")).rfind("ok: {", 0), 0u);
    EXPECT_EQ(portal.grants("refresh_token"), refreshes + 1);
    EXPECT_EQ(portal.count("GET /api/v1/app/me"), calls + 1);
    EXPECT_EQ(client->portal(), typed) << "the address itself stays as typed";
  }

  // A failure names the URL that was asked for.
  unsigned short closed;
  {
    lab::TestPortal gone;
    closed = gone.port();
  }
  const std::string typed = "HTTP://0x7f.1:" + std::to_string(closed);
  kc->set("Quorvel Desktop", typed, "r");
  auto lost = api::Api::create(typed, *kc);
  EXPECT_EQ(outcome(rt, lost->call("GET", "/me")),
            "网络错误：error sending request for url (http://127.0.0.1:" + std::to_string(closed) +
                "/api/v1/app/token)");
}

TEST_F(PortalClient, SlowRepliesHoldNoWorkerAndTimeOutAfter20Seconds) {
  Runtime one{1};  // a single worker thread: a blocking request would stall the other call
  seed();
  await(one, api->call("GET", "/me"));
  portal.script({{{"method", "GET"}, {"path", "/api/v1/app/me"}, {"delay", 25}, {"json", json::object()}}});
  auto start = std::chrono::steady_clock::now();
  auto slow = asio::co_spawn(one.executor(), api->call("GET", "/me"), asio::use_future);
  std::this_thread::sleep_for(200ms);
  portal.set_state({{"devices", json::array()}});
  auto fast = asio::co_spawn(one.executor(), api->call("GET", "/devices"), asio::use_future);
  ASSERT_EQ(fast.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fast.get(), json::array());
  EXPECT_EQ(slow.wait_for(1s), std::future_status::timeout);
  try {
    slow.get();
    ADD_FAILURE() << "no time-out";
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "网络错误：error sending request for url (" + portal.address() + "/api/v1/app/me)");
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 24s);
}

// A portal behind an authority of its own, which no public list holds.
class PortalTrust : public ::testing::Test {
 protected:
  std::string get(api::HttpClient& client) {
    try {
      api::HttpRequest req{"GET", url, std::nullopt, std::nullopt};
      return "HTTP " + std::to_string(await(rt, client.send(std::move(req))).status);
    } catch (const AppError& e) {
      return e.display();
    }
  }

  lab::TestPortal portal{std::string(QUORVEL_SOURCE_DIR) + "/tests/fixtures/portal/tls_portal.py"};
  const std::string address = "https://127.0.0.1:" + std::to_string(portal.port());
  const std::string url = address + "/api/v1/app/me";
  Runtime rt{2};
};

TEST_F(PortalTrust, OnlyTheMozillaRootsAreTrusted) {
  // The portal's TLS is sound: what follows is refused for its authority alone.
  api::HttpClient given(portal.description()["ca_pem"].get<std::string>());
  EXPECT_EQ(get(given), "HTTP 401");

  const std::string refused = "网络错误：error sending request for url (" + url + ")";
  api::HttpClient mozilla;
  EXPECT_EQ(get(mozilla), refused);

  // The same authority among the system's own trusted ones (where OpenSSL looks by default)
  // changes nothing.
  auto dir = std::filesystem::temp_directory_path() / ("qv-trust-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "local.pem") << portal.description()["ca_pem"].get<std::string>();
  ::setenv("SSL_CERT_FILE", (dir / "local.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  api::HttpClient after;
  EXPECT_EQ(get(after), refused);
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(dir);

  // And so does the portal client's own request, here the refresh of a stored token.
  auto kc = platform::memory_keychain();
  kc->set("Quorvel Desktop", address, "rt-1");
  auto client = api::Api::create(address, *kc);
  EXPECT_EQ(outcome(rt, client->call("GET", "/me")),
            "网络错误：error sending request for url (" + address + "/api/v1/app/token)");
}

}  // namespace
}  // namespace quorvel
