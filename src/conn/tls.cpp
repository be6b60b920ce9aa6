#include "conn/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "util/format.h"

namespace holvo::conn {
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

int sessionSlotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Called by OpenSSL for every session the server hands out (TLS 1.3 sends
// its tickets after the handshake, so this runs during a later read).
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<TlsSessionSlot*>(SSL_get_ex_data(ssl, sessionSlotIndex()));
  if (slot == nullptr || !slot->cache || !SSL_SESSION_is_resumable(session)) return 0;
  slot->cache->put(slot->key, session);
  return 1;  // the cache keeps our reference
}

// An idle stream gives its record buffers back to OpenSSL (they come
// back with the next record): most proxied connections idle most of the
// time.
void releaseBuffersWhenIdle(ssl::context& context) {
  SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

std::shared_ptr<ssl::context> newContext(ssl::context::method method) {
  auto context = std::make_shared<ssl::context>(method);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  releaseBuffersWhenIdle(*context);
  return context;
}

// Adds every certificate of a PEM text to the context's trust store.
util::Error addRoots(ssl::context& context, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  BIO_free(bio);
  ERR_clear_error();  // the read that ended the loop
  if (added == 0) return util::Error("Bad root certificate: no PEM certificate found");
  return {};
}

util::Error checkKey(ssl::context& context, const std::string& what) {
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    return util::Errorf("Key %sdoes not match certificate: %s", what, TlsErrorText("key values mismatch"));
  }
  return {};
}

// The certificate (with its chain) from a PEM text, or else from a file.
util::Error useCertificate(ssl::context& context, const std::string& pem, const std::string& file) {
  SSL_CTX* ctx = context.native_handle();
  if (pem.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, file.c_str()) == 1) return {};
    return util::Errorf("Failed to load certificate %s: %s", file, TlsErrorText("bad certificate"));
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* leaf = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
  bool ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* chain = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (chain == nullptr) break;
    ok = SSL_CTX_add0_chain_cert(ctx, chain) == 1;
    if (!ok) X509_free(chain);  // the context takes a certificate only when it accepts it
  }
  BIO_free(bio);
  if (!ok) return util::Errorf("Failed to load certificate: %s", TlsErrorText("bad certificate"));
  ERR_clear_error();  // the read that ended the chain
  return {};
}

// The private key from a PEM text, or else from a file, checked against
// the certificate already loaded.
util::Error useKey(ssl::context& context, const std::string& pem, const std::string& file) {
  SSL_CTX* ctx = context.native_handle();
  if (pem.empty()) {
    if (SSL_CTX_use_PrivateKey_file(ctx, file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return util::Errorf("Failed to load key %s: %s", file, TlsErrorText("bad key"));
    }
    return checkKey(context, file + " ");
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bool ok = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!ok) return util::Errorf("Failed to load key: %s", TlsErrorText("bad key"));
  return checkKey(context, "");
}

}  // namespace

util::Error UseKeyPairFiles(ssl::context& context, const std::string& certFile, const std::string& keyFile) {
  if (util::Error err = useCertificate(context, "", certFile)) return err;
  return useKey(context, "", keyFile);
}

std::string TlsErrorText(const char* fallback) {
  // The earliest entry is the cause; later ones say which call gave up.
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return fallback;
  if (ERR_SYSTEM_ERROR(first)) return std::strerror(ERR_GET_REASON(first));
  const char* reason = ERR_reason_error_string(first);
  return reason != nullptr ? reason : fallback;
}

TlsSessionCache::~TlsSessionCache() {
  for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
}

SSL_SESSION* TlsSessionCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return nullptr;
  SSL_SESSION_up_ref(it->second);
  return it->second;
}

void TlsSessionCache::put(const std::string& key, SSL_SESSION* session) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = sessions_.try_emplace(key, session);
  if (!inserted) {
    SSL_SESSION_free(it->second);
    it->second = session;
  }
}

void enableSessionCache(ssl::context& context) {
  SSL_CTX_set_session_cache_mode(context.native_handle(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context.native_handle(), onNewSession);
}

void setSessionSlot(SSL* ssl, TlsSessionSlot* slot) { SSL_set_ex_data(ssl, sessionSlotIndex(), slot); }

util::Error TrustCertificates(ssl::context& context, const std::vector<std::shared_ptr<X509>>& certs) {
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  for (const auto& cert : certs) {
    if (X509_STORE_add_cert(store, cert.get()) != 1)
      return util::Errorf("x509: %s", TlsErrorText("unknown error"));
  }
  return {};
}

util::Result<TlsConfig> NewClientTlsConfig(const ClientTlsOptions& options, std::string serverName) {
  auto context = newContext(ssl::context::tls_client);
  if (options.rootCerts.empty() && options.roots.empty()) {
    SSL_CTX_set_default_verify_paths(context->native_handle());
  } else {
    for (const auto& pem : options.rootCerts) {
      if (auto err = addRoots(*context, pem)) return {{}, err};
    }
    if (auto err = TrustCertificates(*context, options.roots)) return {{}, err};
  }
  if (!options.clientCertFile.empty() || !options.clientKeyFile.empty()) {
    if (auto err = UseKeyPairFiles(*context, options.clientCertFile, options.clientKeyFile)) return {{}, err};
  }
  // Peer verification and session resumption on, with a session cache of
  // this configuration's own.
  context->set_verify_mode(ssl::verify_peer);
  enableSessionCache(*context);
  return {TlsConfig{std::move(context), std::move(serverName), std::make_shared<TlsSessionCache>()}, {}};
}

util::Result<TlsConfig> HostRootsTlsConfig(std::string serverName) {
  struct Cached {
    std::string certFile, certDir;
    TlsConfig config;
  };
  static std::mutex mu;
  static Cached cached;
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  std::string certFile = env("SSL_CERT_FILE"), certDir = env("SSL_CERT_DIR");
  std::lock_guard lock(mu);
  if (!cached.config.context || cached.certFile != certFile || cached.certDir != certDir) {
    auto made = NewClientTlsConfig({}, "");
    if (made.err) return made;
    cached = Cached{certFile, certDir, made.value};
  }
  TlsConfig config = cached.config;
  config.serverName = std::move(serverName);
  return {config, {}};
}

util::Result<std::shared_ptr<ssl::context>> NewServerTlsContext(const ServerTlsOptions& options) {
  auto context = newContext(ssl::context::tls_server);
  if (auto err = useCertificate(*context, options.certPem, options.certFile)) return {{}, err};
  if (auto err = useKey(*context, options.keyPem, options.keyFile)) return {{}, err};
  // Resumed sessions must stay within this server's own context.
  static const unsigned char kSessionContext[] = "holvo";
  SSL_CTX_set_session_id_context(context->native_handle(), kSessionContext, sizeof kSessionContext - 1);
  if (!options.clientCas.empty()) {
    for (const auto& pem : options.clientCas) {
      if (auto err = addRoots(*context, pem)) return {{}, err};
    }
    context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  }
  return {context, {}};
}

}  // namespace holvo::conn
