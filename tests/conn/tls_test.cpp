/*
 * Checks TLS connections end to end against in-process servers that use certificates from
 * throwaway CAs. A dialled connection does its handshake on the first read or write, so a bad
 * certificate shows up in the first exchange and not in the dial. Most tests therefore build a
 * server context and a client config, dial, swap a word with an echo server and look at the text
 * or error that comes back. Others follow one connection through a change of loop, large writes or
 * a close. The last one counts OpenSSL's certificate objects to see that a refused chain leaves
 * none behind.
 */
#include "conn/tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "conn/conn_fixture.h"
#include "conn/dial.h"
#include "conn/logged_conn.h"
#include "support/certs.h"

namespace holvo::conn {
namespace {

using namespace holvo::conn::testing;
using holvo::test::CertOptions;
using holvo::test::KeyPair;
using holvo::test::TempDir;
using holvo::test::TestCa;

// Members are initialised in the order they are declared, so both CAs have to stay above the pairs
// they issue.
struct Certs {
  TestCa ca;
  TestCa otherCa{"another test CA"};
  KeyPair localhost = ca.Issue({.dnsNames = {"localhost"}});
  KeyPair loopbackIp = ca.Issue({.ipAddresses = {"127.0.0.1"}});
  // Correctly issued, but for an address the tests do not dial, so only the address check can fail
  // it.
  KeyPair otherIp = ca.Issue({.ipAddresses = {"127.0.0.2"}});
  KeyPair expired = ca.Issue({.dnsNames = {"localhost"}, .expired = true});
  KeyPair selfSigned = test::SelfSigned({.dnsNames = {"localhost"}});
  // Has the right name but comes from a CA the clients do not trust, which leaves the issuer as
  // the only thing wrong.
  KeyPair foreign = otherCa.Issue({.dnsNames = {"localhost"}});
  KeyPair client = ca.Issue({.clientAuth = true});
};

// Built once and never freed, because making keys is slow and the test cases keep references to
// its members.
const Certs& certs() {
  static const Certs* made = new Certs();
  return *made;
}

// With clientCas given, the server asks for a client certificate and checks it against them.
std::shared_ptr<asio::ssl::context> serverContext(const KeyPair& pair,
                                                  std::vector<std::string> clientCas = {}) {
  auto made =
      NewServerTlsContext({.certPem = pair.cert, .keyPem = pair.key, .clientCas = std::move(clientCas)});
  EXPECT_FALSE(made.err) << made.err.Message();
  return made.value;
}

// serverName is the name the certificate is checked for, independent of the address dialled.
// Without roots in the options, the host's roots are used.
TlsConfig clientConfig(ClientTlsOptions options, std::string serverName) {
  auto made = NewClientTlsConfig(options, std::move(serverName));
  EXPECT_FALSE(made.err) << made.err.Message();
  return made.value;
}

// Remembers the SNI of the last handshake a server context saw ("" for
// none).
void recordSni(asio::ssl::context& context, std::string* sni) {
  // The callback is a plain function pointer and cannot capture, so the string's address travels
  // as its argument. The string must therefore outlive each handshake made with this context.
  SSL_CTX_set_tlsext_servername_arg(context.native_handle(), sni);
  SSL_CTX_set_tlsext_servername_callback(
      context.native_handle(), +[](SSL* ssl, int*, void* arg) -> int {
        // Null when the client sent no name, as with an IP literal.
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        *static_cast<std::string*>(arg) = name ? name : "";
        // Tells OpenSSL to go on with the handshake; the name is only noted, not judged.
        return SSL_TLSEXT_ERR_OK;
      });
}

// Each case dials the same kind of server with one thing changed and checks both the result of the
// first exchange and the name sent. The name is recorded in failing cases too, because the server
// sees it before the client can reject the certificate.
TEST(TlsTest, ServerVerification) {
  const Certs& c = certs();
  struct Case {
    const char* what;
    const KeyPair& server;
    std::string serverName;
    // Either the echoed text or "error: " and the message, the two forms RoundTrip gives.
    std::string outcome;  // what the first exchange yields
    std::string sni;
  };
  const std::vector<Case> cases = {
      {"DNS name", c.localhost, "localhost", "hello", "localhost"},
      {"IP literal, not sent as SNI", c.loopbackIp, "127.0.0.1", "hello", ""},
      {"wrong DNS name", c.localhost, "other.test", "error: certificate verify failed: hostname mismatch",
       "other.test"},
      {"wrong IP", c.otherIp, "127.0.0.1", "error: certificate verify failed: IP address mismatch", ""},
      {"IP literal against DNS names", c.localhost, "127.0.0.1",
       "error: certificate verify failed: IP address mismatch", ""},
      {"expired", c.expired, "localhost", "error: certificate verify failed: certificate has expired",
       "localhost"},
      {"self-signed", c.selfSigned, "localhost", "error: certificate verify failed: self-signed certificate",
       "localhost"},
      {"unknown issuer", c.foreign, "localhost",
       "error: certificate verify failed: unable to get local issuer certificate", "localhost"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    asio::io_context ioc;
    // Differs from "", so a callback that never ran cannot pass for a handshake without a name.
    // Declared before the context that writes to it, and so destroyed after it.
    std::string sni = "(no handshake)";
    auto context = serverContext(k.server);
    recordSni(*context, &sni);
    auto server = StartEchoServer(ioc, context);
    TlsConfig config = clientConfig({.rootCerts = {c.ca.CertPem()}}, k.serverName);
    test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
      // The handshake waits for the first exchange: dialling succeeds.
      auto dialled = co_await Dial(server->Addr(), "ctl", &config);
      CO_ASSERT_NO_ERR(dialled.err);
      EXPECT_EQ(k.outcome, co_await RoundTrip(*dialled.value, "hello"));
      dialled.value->Close();
    });
    EXPECT_EQ(k.sni, sni);
  }
}

TEST(TlsTest, HostRootsFollowSslCertFile) {
  const Certs& c = certs();
  TempDir dir;
  std::string ours = dir.Write("ca.pem", c.ca.CertPem());
  std::string theirs = dir.Write("other.pem", c.otherCa.CertPem());
  for (const auto& [file, outcome] : std::vector<std::pair<std::string, std::string>>{
           {ours, "hello"},
           {theirs, "error: certificate verify failed: unable to get local issuer certificate"}}) {
    SCOPED_TRACE(file);
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    asio::io_context ioc;
    auto server = StartEchoServer(ioc, serverContext(c.localhost));
    // The variable is removed again right after this call and before the dial, so the test passes
    // only if the roots are read while the config is made.
    TlsConfig config = clientConfig({}, "localhost");
    ::unsetenv("SSL_CERT_FILE");
    test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
      auto dialled = co_await Dial(server->Addr(), "ctl", &config);
      CO_ASSERT_NO_ERR(dialled.err);
      EXPECT_EQ(outcome, co_await RoundTrip(*dialled.value, "hello"));
      dialled.value->Close();
    });
  }
}

// Certificates parsed already (holvo's built-in pool) are trusted as roots
// just as PEM texts are, and in place of the host's roots.
TEST(TlsTest, ParsedRootsAreTrusted) {
  const Certs& c = certs();
  auto parse = [](const std::string& pem) {
    // The BIO reads the PEM text in place without copying it, which is fine because it is gone
    // before pem is.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    // The shared_ptr takes over the parsed certificate and releases it through X509_free.
    return std::shared_ptr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  };
  for (const auto& [root, outcome] : std::vector<std::pair<std::string, std::string>>{
           {c.ca.CertPem(), "hello"},
           {c.otherCa.CertPem(),
            "error: certificate verify failed: unable to get local issuer certificate"}}) {
    SCOPED_TRACE(outcome);
    asio::io_context ioc;
    auto server = StartEchoServer(ioc, serverContext(c.localhost));
    // No PEM roots are given here, so the second case also shows that a parsed root takes the
    // place of a default: the other CA alone cannot vouch for this server.
    TlsConfig config = clientConfig({.roots = {parse(root)}}, "localhost");
    test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
      auto dialled = co_await Dial(server->Addr(), "ctl", &config);
      CO_ASSERT_NO_ERR(dialled.err);
      EXPECT_EQ(outcome, co_await RoundTrip(*dialled.value, "hello"));
      dialled.value->Close();
    });
  }
}

// One server demands a client certificate; a config that has one gets its echo and one that has
// none is refused. The second half needs no connection, as unusable files are reported when the
// config is made.
TEST(TlsTest, ClientCertificateRequestedByTheServer) {
  const Certs& c = certs();
  TempDir dir;
  std::string certFile = dir.Write("client.crt", c.client.cert);
  std::string keyFile = dir.Write("client.key", c.client.key);
  std::string otherKey = dir.Write("other.key", c.localhost.key);

  asio::io_context ioc;
  auto server = StartEchoServer(ioc, serverContext(c.localhost, {c.ca.CertPem()}));
  TlsConfig with = clientConfig(
      {.rootCerts = {c.ca.CertPem()}, .clientCertFile = certFile, .clientKeyFile = keyFile}, "localhost");
  TlsConfig without = clientConfig({.rootCerts = {c.ca.CertPem()}}, "localhost");
  test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
    auto a = co_await Dial(server->Addr(), "ctl", &with);
    CO_ASSERT_NO_ERR(a.err);
    EXPECT_EQ("hello", co_await RoundTrip(*a.value, "hello"));
    a.value->Close();

    auto b = co_await Dial(server->Addr(), "ctl", &without);
    CO_ASSERT_NO_ERR(b.err);
    std::string refused = co_await RoundTrip(*b.value, "hello");
    // Only the prefix is checked. In TLS 1.3 the client finishes its side before the server
    // refuses, so the failure may reach it in more than one form.
    EXPECT_TRUE(refused.starts_with("error: ")) << refused;
    b.value->Close();
  });

  struct Bad {
    std::string cert, key, error;
  };
  // A file that is missing, a key given where a certificate belongs, and a key that belongs to
  // another certificate; the message names the file at fault.
  for (const Bad& bad : std::vector<Bad>{
           {dir.Path() + "/missing.crt", keyFile,
            "Failed to load certificate " + dir.Path() + "/missing.crt: No such file or directory"},
           {keyFile, keyFile, "Failed to load certificate " + keyFile + ": no start line"},
           {certFile, otherKey, "Failed to load key " + otherKey + ": key values mismatch"},
       }) {
    auto made = NewClientTlsConfig({.clientCertFile = bad.cert, .clientKeyFile = bad.key}, "localhost");
    EXPECT_EQ(bad.error, made.err.Message());
  }
}

// Sessions are kept per config: the second and third dials through shared resume what the first
// one left, while fresh has nothing to resume although it has the same settings.
TEST(TlsTest, LaterConnectionsResumeTheSession) {
  const Certs& c = certs();
  asio::io_context ioc;
  auto server = StartEchoServer(ioc, serverContext(c.localhost));
  TlsConfig shared = clientConfig({.rootCerts = {c.ca.CertPem()}}, "localhost");
  TlsConfig fresh = clientConfig({.rootCerts = {c.ca.CertPem()}}, "localhost");
  test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
    std::vector<std::pair<TlsConfig*, bool>> dials = {
        {&shared, false}, {&shared, true}, {&shared, true}, {&fresh, false}};
    for (auto [config, resumed] : dials) {
      auto dialled = co_await Dial(server->Addr(), "pxy", config);
      CO_ASSERT_NO_ERR(dialled.err);
      // The exchange also takes in the tickets the server sends after the
      // handshake.
      EXPECT_EQ("hello", co_await RoundTrip(*dialled.value, "hello"));
      // Asked only after the exchange, because there is no handshake to ask about before it.
      EXPECT_EQ(resumed, dialled.value->TlsSessionReused());
      dialled.value->Close();
    }
  });
}

// A TLS connection carried over to another loop keeps its session: the
// bytes that follow, large enough to fill the socket's buffers both ways,
// arrive whole.
TEST(TlsTest, AConnectionMovedToAnotherLoopKeepsItsStream) {
  const Certs& c = certs();
  asio::io_context ioc, other;
  // Without this guard run() would return at once, as the other loop has no work until the
  // connection is moved there.
  auto keepRunning = asio::make_work_guard(other);
  std::thread otherLoop([&] { other.run(); });
  auto server = StartEchoServer(ioc, serverContext(c.localhost));
  TlsConfig config = clientConfig({.rootCerts = {c.ca.CertPem()}}, "localhost");
  test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
    auto dialled = co_await Dial(server->Addr(), "pxy", &config);
    CO_ASSERT_NO_ERR(dialled.err);
    EXPECT_EQ("before", co_await RoundTrip(*dialled.value, "before"));
    auto strand = asio::make_strand(other);
    // Nothing is pending at this point: the exchange before it has finished and no other operation
    // was started on the connection.
    CO_ASSERT_TRUE(dialled.value->MoveTo(strand));
    EXPECT_EQ(asio::any_io_executor(strand), dialled.value->GetExecutor());
    std::string big(3 << 20, 'x');
    // Steps through the alphabet by 7, giving a, h, o, v, c and so on, with a period of 26, so
    // lost or shifted bytes show up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7 % 26);
    Conn& conn = *dialled.value;
    auto readBack = [&]() -> asio::awaitable<std::string> {
      std::string got;
      std::vector<char> buffer(64 * 1024);
      while (got.size() < big.size()) {
        IoResult r = co_await conn.Read(asio::buffer(buffer));
        // Leaves the loop on a broken stream, so the test fails on the comparison and does not
        // wait for bytes that will not come.
        if (r.ec) break;
        got.append(buffer.data(), r.n);
      }
      co_return got;
    };
    auto exchange = [&]() -> asio::awaitable<std::string> {
      // Writing and reading must overlap: the server echoes as it goes, and 3 MiB written with
      // nobody reading the echo would fill the buffers both ways and stall both sides.
      auto [written, echoed] = co_await (conn.Write(asio::buffer(big)) && readBack());
      EXPECT_FALSE(written.ec) << written.ec.message();
      co_return echoed;
    };
    // The connection now belongs to the strand, so its operations are started there; the result
    // comes back to this coroutine on the first loop.
    std::string echoed = co_await asio::co_spawn(strand, exchange(), asio::use_awaitable);
    EXPECT_TRUE(echoed == big) << echoed.size() << " bytes back of " << big.size();
    dialled.value->Close();
  });
  // Dropping the guard lets run() return once the remaining handlers are done; the join after it
  // would otherwise never finish.
  keepRunning.reset();
  otherLoop.join();
}

// Pieces shorter than a record, of a record's size and longer, next to
// one another in every order: staged and referenced bytes leave in order.
TEST(TlsTest, AGatheredWriteArrivesWholeAndInOrder) {
  const Certs& c = certs();
  asio::io_context ioc;
  auto server = StartEchoServer(ioc, serverContext(c.localhost));
  TlsConfig config = clientConfig({.rootCerts = {c.ca.CertPem()}}, "localhost");
  test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
    auto dialled = co_await Dial(server->Addr(), "mux", &config);
    CO_ASSERT_NO_ERR(dialled.err);
    Conn& conn = *dialled.value;
    // 16384 bytes is the most one TLS record can carry. The sizes sit one below, on and one above
    // it, at twice as much and far beyond, with tiny pieces in between, 356944 bytes in all.
    const std::vector<std::size_t> sizes = {9, 70000, 3, 16384, 1, 16383, 200000, 5000, 32768, 9, 16385, 2};
    std::string all;
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string piece(sizes[i], '\0');
      // Neighbouring pieces start 13 letters apart, at a and n in turn, so swapping two of them
      // changes the text.
      for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = static_cast<char>('a' + (i * 13 + j * 7) % 26);
      all += piece;
      pieces.push_back(std::move(piece));
    }
    // Filled only after pieces is complete: a growing vector moves its strings, and a short string
    // keeps its bytes inside itself, so earlier buffers would point at freed memory.
    std::vector<asio::const_buffer> buffers;
    for (const auto& piece : pieces) buffers.push_back(asio::buffer(piece));
    auto readBack = [&]() -> asio::awaitable<std::string> {
      std::string got;
      std::vector<char> buffer(64 * 1024);
      while (got.size() < all.size()) {
        IoResult r = co_await conn.Read(asio::buffer(buffer));
        if (r.ec) break;
        got.append(buffer.data(), r.n);
      }
      co_return got;
    };
    // Read alongside the write for the same reason as above: the echo of a large write has to be
    // drained while it is still going out.
    auto [written, echoed] = co_await (conn.WriteGathered(buffers) && readBack());
    EXPECT_FALSE(written.ec) << written.ec.message();
    EXPECT_EQ(written.n, all.size());
    EXPECT_TRUE(echoed == all) << echoed.size() << " bytes back of " << all.size();
    dialled.value->Close();
  });
}

// Neither side may start a handshake of its own. When the name does not fit, both operations must
// report the same verification failure, including the one that only waited for the other's
// handshake.
TEST(TlsTest, ConcurrentFirstReadAndWriteShareOneHandshake) {
  const Certs& c = certs();
  for (const auto& [name, outcome] : std::vector<std::pair<std::string, std::string>>{
           {"localhost", ""}, {"other.test", "certificate verify failed: hostname mismatch"}}) {
    SCOPED_TRACE(name);
    asio::io_context ioc;
    auto server = StartEchoServer(ioc, serverContext(c.localhost));
    TlsConfig config = clientConfig({.rootCerts = {c.ca.CertPem()}}, name);
    test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
      auto dialled = co_await Dial(server->Addr(), "ctl", &config);
      CO_ASSERT_NO_ERR(dialled.err);
      char buffer[16];
      // The results come in the order of the operands: r is the read's, w the write's.
      auto [r, w] = co_await (dialled.value->Read(asio::buffer(buffer)) &&
                              dialled.value->Write(asio::buffer("ping", 4)));
      if (outcome.empty()) {
        EXPECT_FALSE(w.ec) << w.ec.message();
        EXPECT_FALSE(r.ec) << r.ec.message();
        EXPECT_EQ("ping", std::string(buffer, r.n));
      } else {
        EXPECT_EQ(outcome, r.ec.message());
        EXPECT_EQ(outcome, w.ec.message());
      }
      dialled.value->Close();
    });
    // One connection was served for both operations, in the failing case as well.
    EXPECT_EQ(1, server->served);
  }
}

TEST(TlsTest, CloseSendsTheAlertOnlyAfterAHandshake) {
  const Certs& c = certs();
  TlsConfig config = clientConfig({.rootCerts = {c.ca.CertPem()}}, "localhost");
  auto context = serverContext(c.localhost);
  asio::io_context ioc;
  auto acceptor = Listen(ioc);
  test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
    // Before any handshake: the peer sees the stream end with nothing on it.
    auto early = co_await Dial(AddrOf(acceptor), "ctl", &config);
    CO_ASSERT_NO_ERR(early.err);
    // The dial completes before this accept, since the system queues the connection on the
    // listening socket.
    auto [ec, raw] = co_await acceptor.async_accept(kUseTuple);
    CO_ASSERT_TRUE(!ec);
    early.value->Close();
    char byte;
    // Reads the bare socket without TLS, so a stray alert or the start of a handshake would show
    // up as a byte. An eof with a count of 0 means nothing at all was sent.
    auto [readError, n] = co_await asio::async_read(raw, asio::buffer(&byte, 1), kUseTuple);
    EXPECT_EQ(asio::error::eof, readError);
    EXPECT_EQ(0u, n);

    // After one: the peer's TLS layer sees a clean end (close_notify), not
    // a truncated stream.
    auto late = co_await Dial(AddrOf(acceptor), "ctl", &config);
    CO_ASSERT_NO_ERR(late.err);
    auto [ec2, socket] = co_await acceptor.async_accept(kUseTuple);
    CO_ASSERT_TRUE(!ec2);
    auto peer = NewServerConn(std::move(socket), "srv", context);
    auto serve = [&]() -> asio::awaitable<IoResult> {
      char buffer[16];
      auto r = co_await peer->Read(asio::buffer(buffer));
      if (r.ec) co_return r;
      co_await peer->Write(asio::buffer(buffer, r.n));
      // This second read reports how the stream ended: eof for a proper TLS close,
      // stream_truncated if the socket just went away.
      co_return co_await peer->Read(asio::buffer(buffer));
    };
    auto use = [&]() -> asio::awaitable<std::string> {
      std::string echoed = co_await RoundTrip(*late.value, "hi");
      late.value->Close();
      co_return echoed;
    };
    // Both sides must run together, as the first read and write carry the handshake and each needs
    // the other's messages.
    auto [end, echoed] = co_await (serve() && use());
    EXPECT_EQ("hi", echoed);
    EXPECT_EQ(asio::error::eof, end.ec) << end.ec.message();
    peer->Close();
  });
}

// Like the test above, but the close comes while a read is waiting on the same connection. That
// read must end with an error, and the peer must still get a clean end.
TEST(TlsTest, CloseEndsABlockedReadAndStillSendsTheAlert) {
  const Certs& c = certs();
  TlsConfig config = clientConfig({.rootCerts = {c.ca.CertPem()}}, "localhost");
  auto context = serverContext(c.localhost);
  asio::io_context ioc;
  auto acceptor = Listen(ioc);
  test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
    auto dialled = co_await Dial(AddrOf(acceptor), "pxy", &config);
    CO_ASSERT_NO_ERR(dialled.err);
    auto conn = dialled.value;
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    CO_ASSERT_TRUE(!ec);
    auto peer = NewServerConn(std::move(socket), "srv", context);
    auto serve = [&]() -> asio::awaitable<IoResult> {
      char buffer[16];
      auto r = co_await peer->Read(asio::buffer(buffer));
      if (r.ec) co_return r;
      co_await peer->Write(asio::buffer(buffer, r.n));
      co_return co_await peer->Read(asio::buffer(buffer));
    };
    auto use = [&]() -> asio::awaitable<IoResult> {
      EXPECT_EQ("hello", co_await RoundTrip(*conn, "hello"));
      char buffer[16];
      // The read is started first and finds nothing to take, so it is waiting when the second
      // operand closes the connection. The unnamed lambda lives until the end of this full
      // expression, and so past the co_await.
      auto [blocked, closed] = co_await (conn->Read(asio::buffer(buffer)) && [&]() -> asio::awaitable<bool> {
        conn->Close();
        co_return true;
      }());
      co_return blocked;
    };
    auto [end, blocked] = co_await (serve() && use());
    // Any error will do here; what matters is that the read came back, as the joined wait would
    // hang otherwise.
    EXPECT_TRUE(blocked.ec);
    EXPECT_EQ(asio::error::eof, end.ec) << end.ec.message();
    peer->Close();
  });
}

// Every certificate object made and freed in the process, counted through
// an ex-data slot whose hooks OpenSSL calls for each of them.
std::atomic<long> certsMade{0}, certsFreed{0};
void countCertsFromNowOn() {
  // A static, so that the hooks are registered once however often this is called; a second
  // registration would count each certificate twice.
  static const int index = X509_get_ex_new_index(
      0, nullptr, +[](void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++certsMade; }, nullptr,
      +[](void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++certsFreed; });
  (void)index;
}

// A self-signed certificate with a key far too small for any security
// level: OpenSSL refuses it as a chain certificate.
std::string weakCertPem() {
  EVP_PKEY* key = EVP_RSA_gen(512);
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("weak"), -1, -1, 0);
  // Issuer and subject being the same name makes the certificate self-signed, as it is also signed
  // with its own key.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  // Signed last, because the signature covers the fields set above and a later change would make
  // it wrong.
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // Points data at memory owned by the BIO, so the text is copied into pem before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  // The certificate holds a reference of its own to the key, so this one has to be given up
  // separately.
  EVP_PKEY_free(key);
  return pem;
}

TEST(TlsTest, ARefusedChainCertificateIsFreed) {
  countCertsFromNowOn();
  // The server's own certificate comes first and the weak one follows as its chain, so loading
  // gets past the first and fails on the second.
  const std::string chain = certs().localhost.cert + weakCertPem();
  // Taken only after chain is built, since certs() and weakCertPem make and free certificates of
  // their own; the checks below compare differences from here.
  long made = certsMade, freed = certsFreed;
  {
    // The inner block destroys the result before the counts are compared, so certificates still
    // held by a live context are not mistaken for leaked ones.
    auto context = NewServerTlsContext({.certPem = chain, .keyPem = certs().localhost.key});
    ASSERT_TRUE(context.err);
    EXPECT_NE(context.err.Message().find("Failed to load certificate"), std::string::npos)
        << context.err.Message();
  }
  // Without this check the next one would also hold if loading had stopped before the weak
  // certificate was read, with 1 made and 1 freed.
  EXPECT_GT(certsMade - made, 1) << "both certificates were read";
  EXPECT_EQ(certsMade - made, certsFreed - freed) << "every certificate read is freed with its context";
}

}  // namespace
}  // namespace holvo::conn
