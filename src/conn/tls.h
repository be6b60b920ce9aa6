// TLS contexts: the client side (trusted roots, optional client
// certificate, peer verification, session resumption) and the server side
// (for holvod and the test servers).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"

namespace holvo::conn {

class TlsSessionCache;

// A TLS client configuration: the context (roots, client certificate,
// verification on) and the name the server's certificate must be valid for
// (a DNS name, also sent as SNI, or an IP literal; empty: the dialled host).
// With a session cache, every connection made with this configuration
// stores its session tickets there and later handshakes resume them. Make
// one with NewClientTlsConfig and share it.
struct TlsConfig {
  std::shared_ptr<boost::asio::ssl::context> context{};
  std::string serverName{};
  std::shared_ptr<TlsSessionCache> sessions{};
};

struct ClientTlsOptions {
  // PEM certificates to trust as roots, and certificates parsed already
  // (holvo's built-in pool); both empty: the host's trusted roots
  // (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply).
  std::vector<std::string> rootCerts{};
  std::vector<std::shared_ptr<X509>> roots{};
  // PEM files of a client certificate (with its chain) and its key; both
  // or neither.
  std::string clientCertFile{};
  std::string clientKeyFile{};
};

// A client configuration for connections to serverName, with a session
// cache of its own. Load errors carry the TLS library's text.
util::Result<TlsConfig> NewClientTlsConfig(const ClientTlsOptions& options, std::string serverName);

// Adds certificates to the context's trust store, beside whatever it
// trusts already (a fresh context trusts nothing).
util::Error TrustCertificates(boost::asio::ssl::context& context,
                              const std::vector<std::shared_ptr<X509>>& certs);

// Loads a certificate (with its chain) and its key from PEM files into a
// context, with the TLS library's reason in the error, e.g. "Failed to load
// certificate /x.crt: No such file or directory".
util::Error UseKeyPairFiles(boost::asio::ssl::context& context, const std::string& certFile,
                            const std::string& keyFile);

// A client configuration that trusts the host's roots, for serverName. The
// context is shared while SSL_CERT_FILE and SSL_CERT_DIR stay the same.
util::Result<TlsConfig> HostRootsTlsConfig(std::string serverName);

struct ServerTlsOptions {
  // The certificate (with its chain) and the key, each as a PEM text or
  // else as a PEM file.
  std::string certPem{}, keyPem{};
  std::string certFile{}, keyFile{};
  // When not empty, clients must present a certificate issued by one of
  // these PEM certificates.
  std::vector<std::string> clientCas{};
};

util::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTlsContext(const ServerTlsOptions& options);

// Session tickets of earlier connections, by server name. Shared by every
// connection made with one TlsConfig; safe from any thread.
class TlsSessionCache {
 public:
  TlsSessionCache() = default;
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // The latest session for key with a reference for the caller, or null.
  SSL_SESSION* get(const std::string& key);
  // Takes over the caller's reference.
  void put(const std::string& key, SSL_SESSION* session);

 private:
  std::mutex mu_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

// Wiring between a connection's SSL object and a cache: the connection
// points its SSL object at a slot that outlives it with setSessionSlot;
// the context's new-session callback, installed by enableSessionCache,
// stores tickets through it.
struct TlsSessionSlot {
  std::shared_ptr<TlsSessionCache> cache;
  std::string key;
};
void enableSessionCache(boost::asio::ssl::context& context);
void setSessionSlot(SSL* ssl, TlsSessionSlot* slot);

// The text of the TLS library's latest error (clearing its queue), or
// fallback when there is none.
std::string TlsErrorText(const char* fallback);

}  // namespace holvo::conn
