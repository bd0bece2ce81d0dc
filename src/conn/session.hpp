// Connecting to a device: host keys and certificate from the grant, the tunnel, the SSH
// handshake and login (conn/actor.hpp), and the readiness check.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "conn/actor.hpp"
#include "conn/conn.hpp"
#include "util/runtime.hpp"

namespace quorvel::conn {

// The grant's host key lines that parse as plain public keys, in order.
std::vector<KeyPtr> parse_host_keys(const std::vector<std::string>& lines);

struct LoginCertificate {
  KeyPtr key;                   // the certificate as a libssh key
  std::string public_key;       // the certified key's fields in its plain wire form (no name)
  std::uint64_t valid_before = 0;
};
// Parses an OpenSSH certificate line. Throws AppError (Msg) "证书无效：…".
LoginCertificate parse_certificate(const std::string& text);
// Attaches the certificate to `key` for the login, after checking that it certifies exactly
// that key's public half. Throws AppError (Msg) "证书无效：…" otherwise.
void attach_certificate(const LoginCertificate& cert, const KeyPtr& key);

// The UNIX epoch plus `valid_before` seconds; the latest representable time for larger values
// (a certificate that never expires).
std::chrono::system_clock::time_point expiry_time(std::uint64_t valid_before);

// The readiness marker and the phrases that mean "change your password first".
inline constexpr std::string_view kReadyMarker = "__quorvel_ready__";
// Lowercased output → whether it settles the check (marker or a phrase), and the verdict.
bool readiness_settled(std::string_view lowered);
bool readiness_verdict(std::string_view lowered);
// Lossy UTF-8 text of `bytes`, lowercased (ASCII and the rest of Unicode's simple mappings).
std::string lowered_text(std::string_view bytes);
// The text as a double-quoted, escaped literal of at most `max_chars` characters.
std::string quoted_prefix(std::string_view text, std::size_t max_chars);

// Runs "echo __quorvel_ready__" on a new channel and reads its output for at most 10 seconds.
// True: ready; false: the device still demands the password change. Throws AppError (Ssh) when
// the channel cannot be opened or the request not sent.
awaitable<bool> check_ready(Conn& conn, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Host keys, certificate, tunnel, handshake, login, readiness: a new connection. `key` is the
// private key that the certificate was issued for. Throws AppError with the texts of each step.
awaitable<std::shared_ptr<Conn>> connect_session(const api::Session& grant, KeyPtr key);

}  // namespace quorvel::conn
