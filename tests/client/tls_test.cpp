/*
 * Checks the loading of root certificates and the parsing of PEM text, using the project's own
 * certificate files. Root lists go through LoadTLSRootCAs, and the resulting pool is added to an
 * SSL context. verifyDevCert then asks OpenSSL directly whether that context's store accepts the
 * development certificate for a given host. Single certificates go through ParsePEMCertificate,
 * with both good and broken input.
 */
#include "client/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace holvo::client {
namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

// HOLVO_SOURCE_DIR wins if it is set. Otherwise three steps up from this source file, past client
// and tests, lead to the project root, so the file must stay at this depth.
std::string readSourceFile(const std::string& relative) {
  fs::path dir = std::getenv("HOLVO_SOURCE_DIR") ? fs::path(std::getenv("HOLVO_SOURCE_DIR"))
                                                 : fs::path(__FILE__).parent_path().parent_path().parent_path();
  std::ifstream in(dir / relative, std::ios::binary);
  EXPECT_TRUE(in) << dir / relative;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives the one-line form with slashes, such as "/CN=*.localhost". OpenSSL cuts a name that does
// not fit into the buffer, which ends in a zero byte either way.
std::string subject(const X509Ptr& cert) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(cert.get()), buf, sizeof buf);
  return buf;
}

// Verifies holvod's development certificate with the trust store of ctx,
// for the given host name or IP address.
int verifyDevCert(ssl::context& ctx, const std::string& host) {
  std::string pem = readSourceFile("assets/server/tls/dev.crt");
  auto cert = ParsePEMCertificate(pem);
  EXPECT_FALSE(cert.err) << cert.err.Message();
  // -1 is neither X509_V_OK nor one of the error codes the tests expect, so a parse failure cannot
  // pass for a verification result.
  if (!cert.value) return -1;
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  // No intermediate certificates are passed, so the issuer has to be found in the context's own
  // store. The store context borrows the certificate, and cert outlives it.
  X509_STORE_CTX_init(vctx, SSL_CTX_get_cert_store(ctx.native_handle()), cert.value.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx);
  // Verification also asks whether the certificate may be used by a TLS server, beyond its chain
  // being valid.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Text made of digits and dots is matched against the IP addresses in the certificate, anything
  // else against its host names. An IPv6 address would take the host name branch.
  if (host.find_first_not_of("0123456789.") == std::string::npos) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  // The error code lives in the store context, so it is read before the context is freed.
  int result = X509_verify_cert(vctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(vctx);
  X509_STORE_CTX_free(vctx);
  return result;
}

TEST(LoadTLSRootCAs, LoadsTheBuiltInRootsInOrder) {
  auto pool = LoadTLSRootCAs(rootCrtPaths);
  ASSERT_FALSE(pool.err) << pool.err.Message();
  ASSERT_EQ(pool.value.Certs().size(), 2u);
  EXPECT_EQ(subject(pool.value.Certs()[0]),
            "/C=SE/O=AddTrust AB/OU=AddTrust External TTP Network/CN=AddTrust External CA Root");
  EXPECT_EQ(subject(pool.value.Certs()[1]), "/CN=*.localhost");
}

TEST(LoadTLSRootCAs, PoolMakesAContextTrustTheDevelopmentServer) {
  auto pool = LoadTLSRootCAs(rootCrtPaths);
  ASSERT_FALSE(pool.err) << pool.err.Message();

  // The counter-check: a new context has an empty trust store, so the issuer is not found. This
  // shows that the success further down comes from the pool.
  ssl::context bare(ssl::context::tls_client);
  EXPECT_EQ(verifyDevCert(bare, "localhost"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  ssl::context ctx(ssl::context::tls_client);
  ASSERT_FALSE(pool.value.AddTo(ctx));
  // The certificate also names *.localhost, but OpenSSL, like browsers,
  // refuses a wildcard directly above a single-label name.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    EXPECT_EQ(verifyDevCert(ctx, host), X509_V_OK) << host;
  }
  // The chain is valid here and the name alone is wrong, hence a mismatch code instead of a
  // missing issuer.
  EXPECT_EQ(verifyDevCert(ctx, "example.com"), X509_V_ERR_HOSTNAME_MISMATCH);
}

// Each list pairs one good path with one bad one, with the bad path first in one case and last in
// the other. The error has to be that of the bad path wherever it stands.
TEST(LoadTLSRootCAs, ReturnsTheFirstFailure) {
  struct Case {
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {{"assets/client/tls/nothing.crt", rootCrtPaths[0]}, "Asset assets/client/tls/nothing.crt not found"},
      {{rootCrtPaths[0], "assets/client/static/js/holvo.js"}, "Bad PEM data"},
  };
  for (const auto& c : cases) {
    auto pool = LoadTLSRootCAs(c.paths);
    EXPECT_EQ(pool.err.Message(), c.want);
  }
}

TEST(ParsePEMCertificate, TakesTheFirstCertificateOfTheFirstBlock) {
  std::string root = readSourceFile("assets/client/tls/holvoroot.crt");
  std::string dev = readSourceFile("assets/client/tls/snakeoilca.crt");
  // Text before the first block is skipped, and the second certificate is ignored: the subject
  // must be that of the block placed first.
  auto cert = ParsePEMCertificate("some text before the block\n" + dev + root);
  ASSERT_FALSE(cert.err) << cert.err.Message();
  EXPECT_EQ(subject(cert.value), "/CN=*.localhost");
}

TEST(ParsePEMCertificate, ReportsBadBlocks) {
  struct Case {
    std::string pem;
    std::string want;
  } cases[] = {
      {"", "Bad PEM data"},
      {"-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n", "Bad PEM data"},
      {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", "Bad PEM data"},
      // A valid PEM block whose content ("holvo holvo") is no DER certificate.
      {"-----BEGIN CERTIFICATE-----\naG9sdm8gaG9sdm8=\n-----END CERTIFICATE-----\n", ""},
  };
  for (const auto& c : cases) {
    auto cert = ParsePEMCertificate(c.pem);
    ASSERT_TRUE(cert.err) << c.pem;
    EXPECT_FALSE(cert.value);
    // An empty want stands for a message worded by the X.509 parser. Only its "x509: " prefix is
    // fixed, and a size above 6 makes sure that some text follows the prefix.
    if (c.want.empty()) {
      EXPECT_EQ(cert.err.Message().rfind("x509: ", 0), 0u) << cert.err.Message();
      EXPECT_GT(cert.err.Message().size(), 6u);
    } else {
      EXPECT_EQ(cert.err.Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace holvo::client
