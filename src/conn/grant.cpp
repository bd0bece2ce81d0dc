#include "conn/grant.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <libssh/libssh.h>

#include "conn/session.hpp"
#include "error/app_error.hpp"
#include "util/base64.hpp"

namespace quorvel::conn {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}
void put_str(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

std::string openssl_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return r ? r : "key generation failed";
}

// Wipes a string that held secret bytes.
struct Wipe {
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

std::array<std::byte, 32> random_seed() {
  std::array<std::byte, 32> seed{};
  std::size_t got = 0;
  while (got < seed.size()) {
    ssize_t n = ::getrandom(reinterpret_cast<char*>(seed.data()) + got, seed.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::os(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return seed;
}

KeyPair key_pair_from_seed(const std::array<std::byte, 32>& seed) {
  const auto* raw = reinterpret_cast<const unsigned char*>(seed.data());
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, seed.size());
  if (!pkey) throw AppError::msg(openssl_text());
  unsigned char pub[32];
  std::size_t publen = sizeof pub;
  int ok = EVP_PKEY_get_raw_public_key(pkey, pub, &publen);
  EVP_PKEY_free(pkey);
  if (!ok || publen != 32) throw AppError::msg(openssl_text());
  std::string_view pubv(reinterpret_cast<const char*>(pub), 32);

  std::string blob;  // the public key's wire form: 51 bytes
  put_str(blob, "ssh-ed25519");
  put_str(blob, pubv);

  // The private key in the OpenSSH key format, unencrypted, for libssh to import.
  std::string priv;
  Wipe wipe_priv{priv};
  std::uint32_t check;
  std::memcpy(&check, raw, sizeof check);  // any value; both copies must agree
  put_u32(priv, check);
  put_u32(priv, check);
  put_str(priv, "ssh-ed25519");
  put_str(priv, pubv);
  std::string secret(reinterpret_cast<const char*>(raw), 32);
  Wipe wipe_secret{secret};
  secret.append(pubv);
  put_str(priv, secret);
  put_str(priv, "");  // comment
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv += pad;

  std::string file = "openssh-key-v1";
  file += '\0';
  Wipe wipe_file{file};
  put_str(file, "none");
  put_str(file, "none");
  put_str(file, "");
  put_u32(file, 1);
  put_str(file, blob);
  put_str(file, priv);

  std::string b64 = base64::encode(file);
  Wipe wipe_b64{b64};
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  Wipe wipe_pem{pem};
  for (std::size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\n";

  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
    throw AppError::msg("cannot load the generated key");
  KeyPair kp;
  kp.private_key = KeyPtr(key);
  kp.public_text = "ssh-ed25519 " + base64::encode(blob);
  return kp;
}

std::string form_encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string session_path(std::string_view lease) { return "/devices/" + form_encode(lease) + "/session"; }

awaitable<api::Session> request_grant(api::Api& api, const std::string& lease, const std::string& public_text) {
  nlohmann::json body = {{"publicKey", public_text}};
  std::string method = "POST";
  std::string path = session_path(lease);
  co_return co_await api.call_as<api::Session>(std::move(method), std::move(path), std::move(body));
}

awaitable<std::shared_ptr<Conn>> connect(api::Api& api, const std::string& lease) {
  auto seed = random_seed();
  KeyPair kp = key_pair_from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  api::Session grant = co_await request_grant(api, lease, kp.public_text);
  co_return co_await connect_session(grant, std::move(kp.private_key));
}

}  // namespace quorvel::conn
