#include "client/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "client/assets/assets.h"
#include "conn/tls.h"
#include "util/format.h"

namespace holvo::client {
namespace {

struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

}  // namespace

util::Error CertPool::AddTo(boost::asio::ssl::context& ctx) const {
  return conn::TrustCertificates(ctx, certs_);
}

util::Result<X509Ptr> ParsePEMCertificate(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  std::unique_ptr<char, OpenSSLFree> nameOwner(name), headerOwner(header);
  std::unique_ptr<unsigned char, OpenSSLFree> dataOwner(data);
  if (ok != 1) {
    ERR_clear_error();
    return {{}, util::Error("Bad PEM data")};
  }
  // OpenSSL refuses empty blocks today; without this a pool could end up
  // holding a null certificate.
  if (len == 0) return {{}, util::Error("x509: no certificate in PEM block")};

  // A block may hold several certificates back to back; all must parse, and
  // the first is the one we keep.
  X509Ptr first;
  const unsigned char* p = data;
  const unsigned char* end = data + len;
  while (p < end) {
    X509Ptr cert(d2i_X509(nullptr, &p, end - p), X509_free);
    if (!cert) return {{}, util::Errorf("x509: %s", conn::TlsErrorText("unknown error"))};
    if (!first) first = std::move(cert);
  }
  return {std::move(first), {}};
}

util::Result<CertPool> LoadTLSRootCAs(const std::vector<std::string>& paths) {
  CertPool pool;
  for (const auto& path : paths) {
    auto content = assets::Asset(path);
    if (content.err) return {{}, content.err};
    auto cert = ParsePEMCertificate(content.value);
    if (cert.err) return {{}, cert.err};
    pool.Add(std::move(cert.value));
  }
  return {std::move(pool), {}};
}

}  // namespace holvo::client
