// The WebSocket tunnel to a device's gateway, turned into a plain byte stream for SSH.
#pragma once

#include <string>
#include <string_view>

#include "util/runtime.hpp"

namespace quorvel::conn {

// The endpoint named by an access grant.
struct TunnelEndpoint {
  std::string url;
  std::string ticket;
  std::string ca_pem;
};

// "{url}?ticket={ticket}", each as received.
std::string gateway_url(std::string_view url, std::string_view ticket);
// The target of the opening request for that URL: from the path of `url` on, as written, with
// only the bytes that a request line cannot hold (blanks, controls, bytes outside ASCII)
// percent-encoded. A "#" stays: the request line carries the ticket whole. Throws AppError
// (Msg "连接网关失败：URL error: …") when `url` is not a URL.
std::string request_target(std::string_view url, std::string_view ticket);

// Connects to the gateway (TLS pinned to the endpoint's CAs for "wss"; "ws" only to a loopback
// host), within 20 seconds, and starts the two pumps. The tunnel runs on a thread of its own,
// not on the caller's runtime. Returns the SSH end of the pipe: a
// connected socket whose owner (the SSH session) reads and writes the SSH byte stream, and
// whose release winds the tunnel down. Throws AppError (Msg).
awaitable<int> tunnel(const TunnelEndpoint& endpoint);

}  // namespace quorvel::conn
