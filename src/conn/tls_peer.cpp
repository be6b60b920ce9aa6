/*
 * Prepares a client SSL object before its handshake and, once a handshake has failed, turns
 * OpenSSL's verify result into an error with readable text. The name picked during setup is both
 * the identity the certificate must match and the key under which sessions are cached.
 */
#include "conn/tls_peer.h"

#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>

namespace holvo::conn {
using boost::system::error_code;

namespace {

class VerifyCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "holvo.tls.verify"; }
  std::string message(int value) const override {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(value);
  }
};

}  // namespace

const boost::system::error_category& TlsVerifyCategory() {
  static const VerifyCategory category;
  return category;
}

error_code ConfigureClientTls(SSL* ssl, const TlsConfig& config, const std::string& dialledHost,
                              TlsSessionSlot& slot) {
  const std::string& name = config.serverName.empty() ? dialledHost : config.serverName;
  if (name.empty()) return error_code(X509_V_ERR_HOSTNAME_MISMATCH, TlsVerifyCategory());
  // An IP literal is checked against the certificate's IP addresses and is
  // never sent as SNI; a DNS name is sent and checked against its names.
  error_code notIp;
  boost::asio::ip::make_address(name, notIp);
  if (!notIp) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set1_host(ssl, name.c_str());
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (config.sessions) {
    slot.cache = config.sessions;
    slot.key = name;
    // The new-session callback finds the cache and key through this pointer, so both are filled in
    // first.
    setSessionSlot(ssl, &slot);
    if (SSL_SESSION* session = slot.cache->get(name)) {
      SSL_set_session(ssl, session);
      // The cache returned a reference of our own and SSL_set_session takes another, so ours is
      // dropped here.
      SSL_SESSION_free(session);
    }
  }
  return {};
}

error_code ExplainHandshakeError(error_code ec, SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  // A failure unrelated to the certificate keeps its own code, since the verify result is then
  // still X509_V_OK.
  if (ec && verify != X509_V_OK) return error_code(static_cast<int>(verify), TlsVerifyCategory());
  return ec;
}

}  // namespace holvo::conn
