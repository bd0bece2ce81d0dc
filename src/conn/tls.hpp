// TLS for the gateway: trust exactly the certificate authorities of the access grant.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace quorvel::conn {

// A TLS client configuration (TLS 1.3 and 1.2, peer verification on) whose only trust anchors
// are the X.509 certificates in `ca_pem`. Other PEM items are ignored. Throws AppError (Msg):
// "缺少网关证书" when there is no certificate, "网关证书无效：…" when a block or a
// certificate cannot be read.
std::shared_ptr<boost::asio::ssl::context> pinned_tls(std::string_view ca_pem);

}  // namespace quorvel::conn
