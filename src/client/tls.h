// The client's built-in trust anchors: the root certificates kept in the
// asset store, loaded into a pool that TLS contexts are made to trust.
#pragma once

#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace holvo::client {

// The embedded root certificates, in order: the public root the tunnel
// service's certificate chains to, then our development CA (which signs
// holvod's development certificate).
inline const std::vector<std::string> rootCrtPaths = {
    "assets/client/tls/holvoroot.crt",
    "assets/client/tls/snakeoilca.crt",
};

using X509Ptr = std::shared_ptr<X509>;

// Trusted root certificates. A pool is built once and added to every TLS
// context that should trust it:
//
//   auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
//   if (auto err = pool.AddTo(*ctx)) ...
//   ctx->set_verify_mode(ssl::verify_peer);
class CertPool {
 public:
  void Add(X509Ptr cert) { certs_.push_back(std::move(cert)); }
  const std::vector<X509Ptr>& Certs() const { return certs_; }

  // Adds every certificate to the context's trust store (beside whatever it
  // already trusts; a fresh context trusts nothing).
  util::Error AddTo(boost::asio::ssl::context& ctx) const;

 private:
  std::vector<X509Ptr> certs_;
};

// The first certificate of the first PEM block in pem. Errors: "Bad PEM
// data" when there is no PEM block; the parse error of a block that does not
// hold certificates.
util::Result<X509Ptr> ParsePEMCertificate(std::string_view pem);

// For each asset path in order: read it from the asset store (its error is
// returned), and add the first certificate of its first PEM block.
util::Result<CertPool> LoadTLSRootCAs(const std::vector<std::string>& paths);

}  // namespace holvo::client
