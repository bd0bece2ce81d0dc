/*
 * Builds a TLS client context that trusts the certificates of a PEM text. It walks the text block
 * by block, adds each certificate to the context's store, and then sets the protocol range and
 * peer verification. Failures become AppErrors that carry OpenSSL's reason.
 */
#include "conn/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "error/app_error.hpp"

namespace quorvel::conn {

namespace {

// Takes the newest queued error and then empties the queue, which belongs to the thread, so that a
// later check does not see an old entry.
std::string openssl_error() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Frees the BIO on the throwing paths too.
struct Bio {
  BIO* b;
  ~Bio() { BIO_free(b); }
};

}  // namespace

std::shared_ptr<boost::asio::ssl::context> pinned_tls(std::string_view ca_pem) {
  ERR_clear_error();
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  // A fresh context has an empty store and no default paths: only what is added below is trusted.
  X509_STORE* store = SSL_CTX_get_cert_store(native);

  Bio bio{BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()))};
  int added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // A zero return means either the end of the text or a broken block; the queued reason tells
    // them apart.
    if (PEM_read_bio(bio.b, &name, &header, &data, &len) == 0) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the end of the input
        break;
      }
      throw AppError::msg("网关证书无效：" + openssl_error());
    }
    std::string kind(name);
    OPENSSL_free(name);
    OPENSSL_free(header);
    if (kind == "CERTIFICATE") {
      // d2i_X509 advances the pointer it is given, so a copy is passed and `data` still frees the
      // block's start.
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      OPENSSL_free(data);
      if (cert == nullptr) throw AppError::msg("网关证书无效：" + openssl_error());
      int ok = X509_STORE_add_cert(store, cert);
      // The store holds its own reference, so this one is released whether or not the add
      // succeeded.
      X509_free(cert);
      if (!ok) {
        unsigned long e = ERR_peek_last_error();
        // A certificate listed twice is no error: the repeat is accepted and counted.
        if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
          throw AppError::msg("网关证书无效：" + openssl_error());
        ERR_clear_error();
      }
      ++added;
    } else {
      OPENSSL_free(data);  // keys, requests, revocation lists: not trust anchors
    }
  }
  if (added == 0) throw AppError::msg("缺少网关证书");

  if (!SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION))
    throw AppError::msg(openssl_error());
  // Every certificate given is an anchor, also one that is not self-signed.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // This checks the chain only; connect_on_loop sets the expected host name or address for each
  // connection.
  ctx->set_verify_mode(boost::asio::ssl::verify_peer);
  return ctx;
}

}  // namespace quorvel::conn
