// A new connection to a leased device: a fresh key pair, the portal's access grant for its
// public half, and the connect of conn/session.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "conn/actor.hpp"
#include "conn/conn.hpp"
#include "util/runtime.hpp"

namespace quorvel::conn {

// An Ed25519 key pair from a 32-byte seed: the private key for the login and the public key
// text ("ssh-ed25519 " and the base64 of its wire form; 80 characters, no comment).
struct KeyPair {
  KeyPtr private_key;
  std::string public_text;
};
// Throws AppError (Msg) with the key library's text.
KeyPair key_pair_from_seed(const std::array<std::byte, 32>& seed);
// 32 bytes from the operating system's random source.
std::array<std::byte, 32> random_seed();

// application/x-www-form-urlencoded bytes of `s` (letters, digits, "*-._" kept, blank → "+").
std::string form_encode(std::string_view s);
// "/devices/{lease, form-encoded}/session".
std::string session_path(std::string_view lease);

// POST "/devices/{}/session" with {"publicKey": …}; the portal's grant. Failures of the portal
// client, unchanged.
awaitable<api::Session> request_grant(api::Api& api, const std::string& lease, const std::string& public_text);

// Key pair, grant, connect. Failures of each step, unchanged.
awaitable<std::shared_ptr<Conn>> connect(api::Api& api, const std::string& lease);

}  // namespace quorvel::conn
