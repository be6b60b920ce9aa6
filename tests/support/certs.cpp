/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL and hands them out as PEM text.
 * Issuing makes a new key, has a certificate for it signed by the CA's key (or by the new key
 * itself when self-signed) and prints both through memory BIOs. The CA holds its key and
 * certificate for its whole life, so one CA can sign many leaves. A failed check throws, which
 * ends the test. Temporary directories put such text into files and delete them when destroyed.
 */
#include "support/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace holvo::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Test fixtures have no way to report an error but to stop the test run.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The value is in OpenSSL's configuration syntax. Key identifiers are computed from the two
// certificates in the context, so the subject's public key must be set before this is called.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy (-1 appends it), so the extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by signer (issuer null: self-signed).
CertPtr makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* signer, bool ca,
                 const CertOptions& wanted) {
  CertPtr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial is a positive DER integer that needs no 17th byte for its
  // sign.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  long day = 24 * 60 * 60;
  // A start one minute back tolerates small clock differences. An expired certificate runs from
  // two days ago to one day ago, so its period is well formed but over.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), wanted.expired ? -2 * day : -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), wanted.expired ? -day : 30 * day);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The name is copied, so the common name must already be in it for a self-signed certificate to
  // carry the same issuer and subject.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuerCert = issuer ? issuer : cert.get();
  addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  if (ca) {
    addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // nodeAuth wins over clientAuth when both are set.
    const char* usage = wanted.nodeAuth ? "serverAuth,clientAuth" : wanted.clientAuth ? "clientAuth" : "serverAuth";
    addExtension(cert.get(), issuerCert, NID_ext_key_usage, usage);
    std::string names;
    for (const auto& dns : wanted.dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : wanted.ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
    if (!names.empty()) addExtension(cert.get(), issuerCert, NID_subject_alt_name, names);
  }
  // Copies the issuer's subject key identifier, which the issuer got from this same function when
  // it was made.
  if (issuer) addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to the BIO's own buffer, so the text is copied before the BIO is
  // freed.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string commonNameFor(const CertOptions& wanted) {
  if (!wanted.dnsNames.empty()) return wanted.dnsNames.front();
  if (!wanted.ipAddresses.empty()) return wanted.ipAddresses.front();
  return wanted.clientAuth ? "holvo test client" : "holvo test server";
}

}  // namespace

struct TestCa::Impl {
  KeyPtr key;
  CertPtr cert;
};

TestCa::TestCa(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  // A null issuer and its own key as signer make this the self-signed root.
  impl_->cert = makeCert(impl_->key.get(), commonName, nullptr, impl_->key.get(), true, {});
  certPem_ = certPem(impl_->cert.get());
}

// Defined here, where Impl is complete, as unique_ptr needs in order to delete it.
TestCa::~TestCa() = default;

KeyPair TestCa::Issue(const CertOptions& wanted) const {
  KeyPtr key = newKey();
  CertPtr cert = makeCert(key.get(), commonNameFor(wanted), impl_->cert.get(), impl_->key.get(), false, wanted);
  return {certPem(cert.get()), keyPem(key.get())};
}

KeyPair SelfSigned(const CertOptions& wanted) {
  KeyPtr key = newKey();
  CertPtr cert = makeCert(key.get(), commonNameFor(wanted), nullptr, key.get(), false, wanted);
  return {certPem(cert.get()), keyPem(key.get())};
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "holvo-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  check(mkdtemp(pattern.data()) != nullptr, "temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string file = (std::filesystem::path(path_) / name).string();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushing first brings out write errors that would otherwise surface only in the stream's
  // destructor, unseen.
  check(static_cast<bool>(out.flush()), "writing a file");
  return file;
}

}  // namespace holvo::test
