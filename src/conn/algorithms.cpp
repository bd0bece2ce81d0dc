// The algorithm lists the client offers, cut to what the SSH library implements.
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>

#include "conn/actor.hpp"

namespace quorvel::conn {

namespace {

// What libssh 0.12.2 implements of the lists below (it offers no query for it).
constexpr const char* kLibsshKnown[] = {
    "mlkem768x25519-sha256", "mlkem768nistp256-sha256", "sntrup761x25519-sha512",
    "sntrup761x25519-sha512@openssh.com", "curve25519-sha256", "curve25519-sha256@libssh.org",
    "ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group18-sha512", "diffie-hellman-group16-sha512",
    "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1",
    "diffie-hellman-group-exchange-sha256", "diffie-hellman-group-exchange-sha1",
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-512",
    "rsa-sha2-256", "ssh-rsa", "chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
    "aes128-gcm@openssh.com", "aes256-ctr", "aes192-ctr", "aes128-ctr", "hmac-sha2-512-etm@openssh.com",
    "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512", "hmac-sha2-256", "none", "zlib", "zlib@openssh.com"};

// Keeps the order of `wanted`, which is the order of preference, and returns the names joined by
// commas without spaces. The order of the table plays no part. A name missing from the table is
// dropped silently, and if none is known the result is an empty string.
std::string supported_subset(std::initializer_list<const char*> wanted) {
  // Views compare by content, so equal names match even when they are different literals; the
  // literals outlive the set.
  std::unordered_set<std::string_view> have(std::begin(kLibsshKnown), std::end(kLibsshKnown));
  std::string out;
  for (const char* w : wanted)
    if (have.count(w)) {
      // The separator goes in only once a name has been kept, so a dropped first name leaves no
      // leading comma.
      if (!out.empty()) out += ',';
      out += w;
    }
  return out;
}

}  // namespace

// Built on the first call and constant afterwards. Initialising a local static is thread-safe, so
// connections on different threads can share the returned reference.
const Algorithms& algorithms() {
  static const Algorithms a = [] {
    Algorithms r;
    // libssh adds the client's markers (ext-info-c, kex-strict-c-v00@openssh.com) itself.
    r.kex = supported_subset({"mlkem768x25519-sha256", "curve25519-sha256", "curve25519-sha256@libssh.org",
                              "diffie-hellman-group-exchange-sha256", "diffie-hellman-group18-sha512",
                              "diffie-hellman-group17-sha512", "diffie-hellman-group16-sha512",
                              "diffie-hellman-group15-sha512", "diffie-hellman-group14-sha256"});
    // The last two names are not in the table, so the list ends with ssh-rsa.
    r.hostkeys = supported_subset({"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                   "ecdsa-sha2-nistp521", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa",
                                   "ssh-mldsa44-ed25519", "ssh-mldsa87-p384"});
    r.ciphers = supported_subset({"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes256-ctr",
                                  "aes192-ctr", "aes128-ctr"});
    // These matter for the aes-ctr ciphers; the chacha20-poly1305 and gcm ones authenticate
    // packets themselves.
    r.macs = supported_subset({"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com",
                               "hmac-sha2-512", "hmac-sha2-256"});
    r.compression = supported_subset({"none", "zlib", "zlib@openssh.com"});
    // Compression is the one list with a fallback; any other would stay empty.
    if (r.compression.empty()) r.compression = "none";
    return r;
  }();
  return a;
}

}  // namespace quorvel::conn
