/*
 * Checks that a server certificate can be replaced while contexts handed out earlier stay in use.
 * The tests write a pair to a temporary directory, load it, overwrite the same paths and call
 * Reload, then compare the PEM of the leaf in the context with the PEM that was issued. Failed
 * loads are checked by their messages, which name the file at fault.
 */
#include "server/certificate.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "support/certs.h"

namespace holvo::server {
namespace {

// The leaf certificate a context presents, as PEM.
std::string presented(const std::shared_ptr<boost::asio::ssl::context>& context) {
  // The get0 call lends the certificate: the context keeps ownership, so it is not freed here.
  X509* leaf = SSL_CTX_get0_certificate(context->native_handle());
  if (leaf == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, leaf);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the bytes are copied before BIO_free releases it.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// dir must stay the first member: the initializers of cert and key call dir.Path(), and members
// are initialized in declaration order.
struct Files {
  test::TempDir dir;
  std::string cert = dir.Path() + "/site.crt";
  std::string key = dir.Path() + "/site.key";
  void Put(const test::KeyPair& pair) const {
    dir.Write("site.crt", pair.cert);
    dir.Write("site.key", pair.key);
  }
};

const test::TestCa& authority() {
  // Created on first use and never deleted, so the tests share one CA and no destructor runs at
  // exit.
  static const auto* ca = new test::TestCa("reload test CA");
  return *ca;
}

TEST(ServerCertificateTest, ReloadServesTheNewFilesAndKeepsTheOldOnesContext) {
  const test::KeyPair first = authority().Issue({.dnsNames = {"one.example"}});
  const test::KeyPair second = authority().Issue({.dnsNames = {"two.example"}});
  Files files;
  files.Put(first);
  auto loaded = ServerCertificate::Load({.certFile = files.cert, .keyFile = files.key});
  ASSERT_FALSE(loaded.err) << loaded.err.Message();
  ServerCertificate& certificate = *loaded.value;
  auto held = certificate.Context();  // what an open connection keeps
  EXPECT_EQ(presented(held), first.cert);

  files.Put(second);
  ASSERT_FALSE(certificate.Reload());
  EXPECT_EQ(presented(certificate.Context()), second.cert);
  // The context taken before the reload still presents the first certificate, so Reload must
  // install a new context rather than alter the one held.
  EXPECT_EQ(presented(held), first.cert);
  EXPECT_EQ(certificate.Source(), files.cert);
}

TEST(ServerCertificateTest, ABadNewFileKeepsTheCurrentCertificate) {
  const test::KeyPair good = authority().Issue({.dnsNames = {"good.example"}});
  const test::KeyPair other = authority().Issue({.dnsNames = {"other.example"}});
  struct Case {
    std::string name;
    std::string cert, key;  // the new files' contents
    std::string error;      // with FILE for the path of the file at fault
  };
  Files files;
  const std::vector<Case> cases = {
      {"garbled certificate", "not a certificate\n", good.key,
       "Failed to load certificate " + files.cert + ": "},
      {"empty key", good.cert, "", "Failed to load key " + files.key + ": "},
      // OpenSSL refuses the key as it loads it.
      {"key of another certificate", good.cert, other.key,
       "Failed to load key " + files.key + ": key values mismatch"},
  };
  for (const Case& c : cases) {
    // Each case starts again from a matching pair, so Load succeeds and the error can only come
    // from the files written after it.
    files.Put(good);
    auto loaded = ServerCertificate::Load({.certFile = files.cert, .keyFile = files.key});
    ASSERT_FALSE(loaded.err) << loaded.err.Message();
    files.dir.Write("site.crt", c.cert);
    files.dir.Write("site.key", c.key);
    util::Error err = loaded.value->Reload();
    ASSERT_TRUE(err) << c.name;
    // Only the start is compared, because for some cases the expected text stops before the
    // reason.
    EXPECT_TRUE(err.Message().starts_with(c.error)) << c.name << ": " << err.Message();
    EXPECT_EQ(presented(loaded.value->Context()), good.cert) << c.name;
    // The same files refuse to start a server.
    auto fresh = ServerCertificate::Load({.certFile = files.cert, .keyFile = files.key});
    ASSERT_TRUE(fresh.err) << c.name;
    EXPECT_EQ(fresh.err.Message(), err.Message());
  }
}

TEST(ServerCertificateTest, AMissingFileIsNamed) {
  Files files;
  files.Put(authority().Issue({.dnsNames = {"x.example"}}));
  // Nothing writes this file. Each load below pairs it with a file that exists, so the message
  // shows which of the two paths failed.
  const std::string missing = files.dir.Path() + "/none.pem";
  auto noCert = ServerCertificate::Load({.certFile = missing, .keyFile = files.key});
  ASSERT_TRUE(noCert.err);
  EXPECT_EQ(noCert.err.Message(), "Failed to load certificate " + missing + ": No such file or directory");
  auto noKey = ServerCertificate::Load({.certFile = files.cert, .keyFile = missing});
  ASSERT_TRUE(noKey.err);
  EXPECT_EQ(noKey.err.Message(), "Failed to load key " + missing + ": No such file or directory");
}

}  // namespace
}  // namespace holvo::server
