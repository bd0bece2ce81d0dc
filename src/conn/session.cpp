#include "conn/session.hpp"

#include <libssh/libssh.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <tuple>
#include <variant>

#include "conn/log.hpp"
#include "conn/tunnel.hpp"
#include "error/app_error.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace quorvel::conn {

namespace {

// "<type> <base64>[ <comment>]": the two leading fields, exactly as written.
bool split_key_line(const std::string& line, std::string& type, std::string& b64) {
  auto sp = line.find(' ');
  if (sp == std::string::npos || sp == 0) return false;
  type = line.substr(0, sp);
  auto rest = line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  b64 = sp2 == std::string::npos ? rest : rest.substr(0, sp2);
  return !b64.empty();
}

// A reader of the SSH wire encoding.
struct Wire {
  std::string_view d;
  bool ok = true;
  std::uint32_t u32() {
    if (d.size() < 4) return fail(), 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(d[i]);
    d.remove_prefix(4);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t hi = u32();
    std::uint64_t lo = u32();
    return (hi << 32) | lo;
  }
  std::string_view str() {
    std::uint32_t n = u32();
    if (!ok || d.size() < n) return fail(), std::string_view{};
    auto s = d.substr(0, n);
    d.remove_prefix(n);
    return s;
  }
  void fail() { ok = false; }
};

// What this code reads of an OpenSSH certificate blob.
struct CertFields {
  std::string_view key;  // the certified public key's fields, as in its plain wire form
  std::uint64_t valid_before = 0;
};

// Those fields, when the blob's layout is one this code knows.
std::optional<CertFields> cert_fields(std::string_view blob) {
  Wire w{blob};
  std::string type(w.str());
  w.str();  // nonce
  int fields = 0;
  if (type == "ssh-ed25519-cert-v01@openssh.com") fields = 1;
  else if (type == "ssh-rsa-cert-v01@openssh.com") fields = 2;
  else if (type.rfind("ecdsa-sha2-", 0) == 0) fields = 2;
  else if (type == "ssh-dss-cert-v01@openssh.com") fields = 4;
  else if (type == "sk-ssh-ed25519-cert-v01@openssh.com") fields = 2;
  else if (type == "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com") fields = 3;
  else return std::nullopt;
  auto key_start = w.d;
  for (int i = 0; i < fields; ++i) w.str();
  CertFields out;
  out.key = key_start.substr(0, key_start.size() - w.d.size());
  w.u64();  // serial
  w.u32();  // type
  w.str();  // key id
  w.str();  // principals
  w.u64();  // valid after
  out.valid_before = w.u64();
  if (!w.ok) return std::nullopt;
  return out;
}

// The fields of the public half of `key` in its plain wire form (without the leading name).
std::optional<std::string> public_fields(ssh_key key) {
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &pub) != SSH_OK) return std::nullopt;
  KeyPtr owned(pub);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(pub, &b64) != SSH_OK) return std::nullopt;
  auto wire = base64::decode(b64);
  ssh_string_free_char(b64);
  if (!wire) return std::nullopt;
  Wire w{*wire};
  w.str();  // the key type's name
  if (!w.ok) return std::nullopt;
  return std::string(w.d);
}

bool has_phrase(std::string_view lowered) {
  static constexpr std::string_view phrases[] = {"required to change your password", "password change required",
                                                 "old password", "changing password"};
  for (auto p : phrases)
    if (lowered.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::vector<KeyPtr> parse_host_keys(const std::vector<std::string>& lines) {
  std::vector<KeyPtr> out;
  for (const auto& line : lines) {
    std::string type, b64;
    if (!split_key_line(line, type, b64)) continue;
    if (type.find("-cert-") != std::string::npos) continue;  // only plain keys can match
    auto kt = ssh_key_type_from_name(type.c_str());
    if (kt == SSH_KEYTYPE_UNKNOWN) continue;
    ssh_key k = nullptr;
    if (ssh_pki_import_pubkey_base64(b64.c_str(), kt, &k) != SSH_OK) continue;
    out.emplace_back(k);
  }
  return out;
}

LoginCertificate parse_certificate(const std::string& text) {
  std::string type, b64;
  if (!split_key_line(text, type, b64)) throw AppError::msg("证书无效：not an OpenSSH certificate line");
  auto kt = ssh_key_type_from_name(type.c_str());
  if (kt == SSH_KEYTYPE_UNKNOWN || type.find("-cert-v01@openssh.com") == std::string::npos)
    throw AppError::msg("证书无效：unknown certificate type " + type);
  auto blob = base64::decode(b64);
  if (!blob) throw AppError::msg("证书无效：invalid base64");
  auto fields = cert_fields(*blob);
  ssh_key k = nullptr;
  if (!fields || ssh_pki_import_cert_base64(b64.c_str(), kt, &k) != SSH_OK)
    throw AppError::msg("证书无效：malformed certificate");
  LoginCertificate c;
  c.key = KeyPtr(k);
  c.public_key.assign(fields->key);
  c.valid_before = fields->valid_before;
  return c;
}

void attach_certificate(const LoginCertificate& cert, const KeyPtr& key) {
  // Compared here rather than left to libssh: a certificate for another key must fail before
  // the tunnel (and its one-time ticket) is used, whatever the library version checks.
  auto own = key ? public_fields(key.get()) : std::nullopt;
  if (!own || *own != cert.public_key)
    throw AppError::msg("证书无效：the certificate was issued for another key");
  if (ssh_pki_copy_cert_to_privkey(cert.key.get(), key.get()) != SSH_OK)
    throw AppError::msg("证书无效：the certificate does not fit the key");
}

std::chrono::system_clock::time_point expiry_time(std::uint64_t valid_before) {
  using namespace std::chrono;
  constexpr auto max_secs = duration_cast<seconds>(system_clock::duration::max()).count();
  if (valid_before >= static_cast<std::uint64_t>(max_secs)) return system_clock::time_point::max();
  return system_clock::time_point(seconds(static_cast<std::int64_t>(valid_before)));
}

bool readiness_settled(std::string_view lowered) {
  return lowered.find(kReadyMarker) != std::string_view::npos || has_phrase(lowered);
}
bool readiness_verdict(std::string_view lowered) {
  return lowered.find(kReadyMarker) != std::string_view::npos || !has_phrase(lowered);
}

std::string lowered_text(std::string_view bytes) {
  std::string t = text::to_utf8_lossy(bytes);
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

std::string quoted_prefix(std::string_view text, std::size_t max_chars) {
  std::string out = "\"";
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < max_chars; ++chars) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    len = std::min(len, text.size() - i);
    if (len == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            static const char* hex = "0123456789abcdef";
            out += "\\u{";
            if (c >= 0x10) out += hex[c >> 4];
            out += hex[c & 15];
            out += "}";
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += "\"";
  return out;
}

namespace {

// The exec request of the check, until it is answered or `stop` fires (the collection has
// finished, or the deadline passed). The answer itself, accepted or refused, plays no part;
// only a request that could not be sent is a failure.
awaitable<std::optional<AppError>> exec_outcome(std::shared_ptr<Channel> channel, std::string command) {
  try {
    co_await channel->exec_answered(command);
  } catch (const AppError& e) {
    co_return e;
  }
  co_return std::nullopt;
}

// What the two halves of the check share. Both run on one strand. `stop` expires at the
// deadline; each half cancels it to end the other's wait early.
struct CheckState {
  CheckState(const asio::any_io_executor& ex, std::chrono::milliseconds limit) : stop(ex, limit) {}
  asio::steady_timer stop;
  bool send_failed = false;
  std::string buf;
};

awaitable<std::optional<AppError>> send_check(std::shared_ptr<Channel> channel, std::string command,
                                              CheckState& st) {
  using namespace asio::experimental::awaitable_operators;
  auto racing = exec_outcome(channel, std::move(command)) || st.stop.async_wait(asio::as_tuple(asio::use_awaitable));
  auto r = co_await std::move(racing);
  if (r.index() != 0) co_return std::nullopt;  // collected, or out of time: the answer no longer matters
  auto failure = std::get<0>(std::move(r));
  if (failure) {
    st.send_failed = true;
    st.stop.cancel();
  }
  co_return failure;
}

// Collects the check's output until the marker or a phrase shows, the channel ends, the
// deadline passes or the request turned out unsendable.
awaitable<void> collect_check(std::shared_ptr<Channel> channel, CheckState& st) {
  using namespace asio::experimental::awaitable_operators;
  while (!st.send_failed) {
    auto reading = channel->read() || st.stop.async_wait(asio::as_tuple(asio::use_awaitable));
    std::variant<std::optional<ChannelMsg>, std::tuple<boost::system::error_code>> got;
    try {
      got = co_await std::move(reading);
    } catch (const AppError&) {
      break;
    }
    if (got.index() != 0) break;  // out of time, or the request failed
    auto& m = std::get<0>(got);
    if (!m) break;  // the channel has ended
    if (m->kind == ChannelMsg::Kind::Data || m->kind == ChannelMsg::Kind::ExtendedData) {
      st.buf += m->data;
      if (readiness_settled(lowered_text(st.buf))) break;
    } else if (m->kind == ChannelMsg::Kind::Eof || m->kind == ChannelMsg::Kind::Close) {
      break;
    }
  }
  st.stop.cancel();
}

// The exec request and the collection, side by side; the output lands in `buf`.
awaitable<void> run_check(std::shared_ptr<Channel> channel, std::chrono::milliseconds limit, std::string& buf) {
  using namespace asio::experimental::awaitable_operators;
  std::string command = "echo " + std::string(kReadyMarker);
  // One limit for the whole check: the output is collected while the exec's answer is awaited,
  // and a device that withholds the answer costs the limit, no more.
  auto ex = co_await asio::this_coro::executor;  // not inside the initializer: GCC 12
  CheckState st(ex, limit);
  auto both = send_check(channel, command, st) && collect_check(channel, st);
  auto failed = co_await std::move(both);
  buf = std::move(st.buf);
  if (failed) throw *failed;
}

}  // namespace

awaitable<bool> check_ready(Conn& conn, std::chrono::milliseconds limit) {
  auto channel = co_await conn.open_channel();
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  std::string buf;
  auto checking = asio::co_spawn(strand, run_check(channel, limit, buf), asio::use_awaitable);
  co_await std::move(checking);
  try {
    co_await channel->close();
  } catch (const AppError&) {
  }
  std::string text = lowered_text(buf);
  log(LogLevel::Info, "quorvel_desktop_lib::conn", "readiness check output: " + quoted_prefix(text, 200));
  co_return readiness_verdict(text);
}

awaitable<std::shared_ptr<Conn>> connect_session(const api::Session& grant, KeyPtr key) {
  auto expected = parse_host_keys(grant.hostKeys);
  if (expected.empty()) throw AppError::msg("设备未上报 SSH 主机密钥，无法确认连到的是这台 Mac");
  auto cert = parse_certificate(grant.certificate);
  auto expires = expiry_time(cert.valid_before);
  attach_certificate(cert, key);

  TunnelEndpoint endpoint{grant.tunnel.url, grant.tunnel.ticket, grant.tunnel.caPem};
  int fd = co_await tunnel(endpoint);

  SessionParams p;
  p.fd = fd;
  p.user = grant.account;
  p.host_check = std::make_shared<HostCheck>(std::move(expected));
  p.login_key = std::move(key);
  p.expires = expires;
  auto session = co_await start_session(std::move(p));
  bool ready = co_await check_ready(*session);
  session->set_needs_password_change(!ready);
  co_return session;
}

}  // namespace quorvel::conn
