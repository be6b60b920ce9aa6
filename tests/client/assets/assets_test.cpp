/*
 * Tests the lookup of embedded files from the outside in. The kStored table drives the first
 * tests: the list of names must match it exactly, and each file's content is compared with a
 * source file, a size or known pieces of text, as its row asks. Further tests cover how paths are
 * read and reported. The last ones call Gunzip and Find directly with data compressed or damaged
 * here, so they need none of the stored files.
 */
#include "client/assets/assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/assets/store.h"

namespace holvo::client::assets {
namespace {

namespace fs = std::filesystem;

fs::path sourceDir() {
  // The environment variable wins. Otherwise four steps up from
  // tests/client/assets/assets_test.cpp lead to the root; a relative __FILE__ makes the result
  // depend on the working directory.
  if (const char* dir = std::getenv("HOLVO_SOURCE_DIR")) return dir;
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

std::string readFile(const fs::path& path) {
  // Binary mode keeps line ends as they are. A file that cannot be opened gives an empty text, so
  // the caller checks that it exists first.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string mustAsset(std::string_view name) {
  auto got = Asset(name);
  // EXPECT rather than ASSERT, which may only be used in functions that return void; after a
  // failure the test goes on with the value it got.
  EXPECT_FALSE(got.err) << got.err.Message();
  return got.value;
}

// One row of expectations. An empty source, a size of 0 or an empty holds switches that check off,
// and an empty begins matches any file.
struct StoredCase {
  std::string path;
  std::string source;  // file whose bytes are stored unchanged, relative to the source tree
  std::size_t size;    // of the published release, when it is stored unchanged
  std::string begins;
  std::string holds;
};

// Every stored file, with what identifies it: the published releases by their
// exact bytes, the built ones by their banner and a piece the page relies on.
const StoredCase kStored[] = {
    {"assets/client/page.html", "assets/client/page.html", 0, "<html>", "holvo.js"},
    {"assets/client/static/css/bootstrap.min.css", "", 0, "/*!\n * Bootstrap v2.3.2", "../img/glyphicons-halflings.png"},
    {"assets/client/static/css/highlight.min.css", "", 0, "/*! Original style", "pre code{"},
    {"assets/client/static/img/glyphicons-halflings.png", "node_modules/bootstrap2/img/glyphicons-halflings.png", 12799,
     "\x89PNG\r\n\x1a\n", "IEND"},
    {"assets/client/static/js/angular-sanitize.min.js", "node_modules/angular-sanitize/angular-sanitize.min.js", 4559,
     "/*\n AngularJS v1.2.32", "ngSanitize"},
    {"assets/client/static/js/angular.js", "node_modules/angular/angular.min.js", 108385, "/*\n AngularJS v1.2.32", ""},
    {"assets/client/static/js/base64.js", "assets/client/static/js/base64.js", 0, "", "Base64"},
    {"assets/client/static/js/highlight.min.js", "", 0, "/*! highlight.js v7.5.0", "LANGUAGES.javascript"},
    {"assets/client/static/js/holvo.js", "assets/client/static/js/holvo.js", 0, "", "txnSvc"},
    {"assets/client/static/js/jquery-1.9.1.min.js", "node_modules/jquery/jquery.min.js", 92629, "/*! jQuery v1.9.1", ""},
    {"assets/client/static/js/jquery.timeago.js", "node_modules/timeago/jquery.timeago.js", 7133, "/**\n * Timeago",
     "@version 1.4.3"},
    {"assets/client/static/js/vkbeautify.js", "", 0, "/**\r\n* vkBeautify", "window.vkbeautify = new vkbeautify();"},
    {"assets/client/tls/holvoroot.crt", "assets/client/tls/holvoroot.crt", 1521, "-----BEGIN CERTIFICATE-----\n", ""},
    {"assets/client/tls/snakeoilca.crt", "assets/client/tls/snakeoilca.crt", 0, "-----BEGIN CERTIFICATE-----\n", ""},
};

TEST(Asset, StoresExactlyTheInspectorFilesAndTheRoots) {
  std::vector<std::string> want;
  for (const auto& c : kStored) want.push_back(c.path);
  // The order counts as well: the table is sorted by path in byte order, so a new asset needs its
  // row in the right place.
  EXPECT_EQ(AssetNames(), want);
}

TEST(Asset, ReturnsEveryFileWhole) {
  for (const auto& c : kStored) {
    SCOPED_TRACE(c.path);
    std::string got = mustAsset(c.path);
    // An ASSERT ends the whole test, so the rows after a failing one are not checked.
    ASSERT_FALSE(got.empty());
    if (!c.source.empty()) {
      auto path = sourceDir() / c.source;
      ASSERT_TRUE(fs::exists(path)) << path;
      // Compared inside EXPECT_TRUE so that a failure prints the path and not two whole files.
      EXPECT_TRUE(got == readFile(path)) << "differs from " << path;
    }
    if (c.size) {
      EXPECT_EQ(got.size(), c.size);
    }
    // substr stops at the end of a shorter file, which then fails as a plain mismatch.
    EXPECT_EQ(got.substr(0, c.begins.size()), c.begins);
    if (!c.holds.empty()) {
      EXPECT_NE(got.find(c.holds), std::string::npos) << c.holds;
    }
  }
}

TEST(Asset, PublicRootIsTheAddTrustExternalCaRoot) {
  std::string pem = mustAsset("assets/client/tls/holvoroot.crt");
  // The BIO reads straight from pem's buffer, so pem has to stay alive and unchanged until the
  // certificate is parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(X509_digest(cert, EVP_sha256(), digest, &n), 1);
  X509_free(cert);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    // Room for a colon, two digits and the terminating zero.
    char byte[4];
    std::snprintf(byte, sizeof byte, i ? ":%02X" : "%02X", digest[i]);
    hex += byte;
  }
  // The SHA-256 digest covers the whole certificate, so replacing the stored root means changing
  // this text too.
  EXPECT_EQ(hex, "68:7F:A4:51:38:22:78:FF:F0:C8:B1:1F:8D:43:D5:76:67:1C:6E:B2:BC:EA:B4:13:FB:83:D9:65:D0:6D:2F:F2");
}

TEST(Asset, ReadsBackslashesAsSlashes) {
  std::string script = mustAsset("assets/client/static/js/holvo.js");
  EXPECT_EQ(mustAsset("assets\\client\\static\\js\\holvo.js"), script);
  // Separators may be mixed within one path.
  EXPECT_EQ(mustAsset("assets/client\\static/js\\holvo.js"), script);
}

// A leading slash, other letter case and a directory all count as misses. The message repeats the
// name unchanged, so backslashes stay backslashes even though the lookup reads them as slashes.
TEST(Asset, MissNamesThePathAsPassed) {
  for (std::string name : {"/assets/client/page.html", "assets/client/PAGE.HTML", "assets/client/static",
                           "assets/client/static/", "assets\\client\\nothing.js", ""}) {
    auto got = Asset(name);
    EXPECT_EQ(got.err.Message(), "Asset " + name + " not found");
    EXPECT_TRUE(got.value.empty());
  }
}

TEST(Asset, EveryLookupIsAFreshBuffer) {
  const std::string path = "assets/client/static/js/jquery-1.9.1.min.js";
  std::string a = mustAsset(path);
  std::string b = mustAsset(path);
  ASSERT_EQ(a, b);
  // Writing to one result must change neither the other nor what a later lookup returns; both
  // still begin with the slash of the script's opening comment.
  a[0] = 'X';
  EXPECT_EQ(b[0], '/');
  EXPECT_EQ(mustAsset(path)[0], '/');
}

// Compresses text into a single gzip member, the input for the Gunzip tests.
std::vector<unsigned char> gzip(std::string_view text) {
  z_stream zs{};
  // Adding 16 to the window bits selects the gzip wrapper instead of zlib's own.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound leaves room for the whole output, so one deflate() call with Z_FINISH reaches the
  // end; the vector is cut to the real length afterwards.
  std::vector<unsigned char> out(deflateBound(&zs, text.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Puts two byte sequences one after the other, to build files of several members or with foreign
// bytes at the end.
std::vector<unsigned char> operator+(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Gunzip, DecompressesWholeMembers) {
  std::string big(300000, 'a');
  // Every seventh byte varies, so i = 7 gives 'h'. The text still compresses well, which makes the
  // output far larger than the input.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::vector<unsigned char> stored;
    std::string want;
  } cases[] = {
      {gzip("hello"), "hello"},
      {gzip(""), ""},
      {gzip(big), big},
      {gzip("hello, ") + gzip("world"), "hello, world"},
  };
  for (const auto& c : cases) {
    auto got = detail::Gunzip("x", c.stored);
    EXPECT_FALSE(got.err) << got.err.Message();
    // Only the size is printed on failure, as one of the texts has 300000 bytes.
    EXPECT_TRUE(got.value == c.want) << got.value.size() << " bytes";
  }
}

TEST(Gunzip, ReportsDamagedData) {
  auto good = gzip("some text that is stored");
  auto truncated = good;
  // A gzip member ends with four bytes of CRC and four of length. Cutting six leaves the checksum
  // itself incomplete.
  truncated.resize(good.size() - 6);
  auto badCrc = good;
  // The first byte of the CRC.
  badCrc[good.size() - 8] ^= 0xff;
  auto badLength = good;
  // The last byte of the length; the CRC before it still matches, so the length check is the one
  // that fails.
  badLength[good.size() - 1] ^= 0xff;
  std::string text = "plain text";
  std::vector<unsigned char> plain(text.begin(), text.end());
  // Bytes after a complete member are read as the start of another one, so good + plain fails on
  // its header instead of being accepted.
  struct Case {
    std::vector<unsigned char> stored;
    std::string want;
  } cases[] = {
      {plain, R"(Read "a/b.js": incorrect header check)"},
      {{}, R"(Read "a/b.js": unexpected EOF)"},
      {truncated, R"(Read "a/b.js": unexpected EOF)"},
      {badCrc, R"(Read "a/b.js": incorrect data check)"},
      {badLength, R"(Read "a/b.js": incorrect length check)"},
      {good + plain, R"(Read "a/b.js": incorrect header check)"},
  };
  for (const auto& c : cases) {
    auto got = detail::Gunzip("a/b.js", c.stored);
    EXPECT_EQ(got.err.Message(), c.want);
    // No partial text comes back, even where a whole member was read before the damage.
    EXPECT_TRUE(got.value.empty());
  }
}

TEST(Find, WrapsALoaderFailureWithTheNameAsPassed) {
  static const unsigned char broken[] = {'n', 'o', 't', ' ', 'g', 'z'};
  const detail::StoredFile files[] = {{"a/b.js", broken}};
  // Asked for with a backslash, the file is found under its stored name: the outer message shows
  // the name as passed, the inner one the stored name.
  auto got = detail::Find(files, "a\\b.js");
  EXPECT_EQ(got.err.Message(), R"(Asset a\b.js can't read by error: Read "a/b.js": incorrect header check)");
}

}  // namespace
}  // namespace holvo::client::assets
