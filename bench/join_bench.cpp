// What Join costs against the plainest relay: a sender pushes bytes over
// loopback TCP into a relay, which passes them on to a sink; the relay is
// either Join between two logged connections or a minimal blocking copy
// loop of the same shape (a thread per direction, 32 KiB buffers). The
// relay's outgoing leg is plain TCP or TLS. Prints MiB/s and the ratio.
//
//   join_bench [MiB=512] [rounds=3]
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conn/dial.h"
#include "conn/join.h"
#include "conn/logged_conn.h"
#include "conn/tls.h"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace holvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 32 * 1024;

struct Cert {
  std::string certPem, keyPem;
};

// A self-signed certificate for 127.0.0.1.
Cert makeCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  auto toPem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
  };
  Cert c{toPem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
         toPem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

std::shared_ptr<ssl::context> sinkTls(const Cert& cert) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(cert.certPem));
  ctx->use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
  return ctx;
}

// Reads until the end and returns when the last of `total` bytes arrived.
template <class Stream>
Clock::time_point drain(Stream& s, std::size_t total) {
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  boost::system::error_code ec;
  while (got < total) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    got += n;
    if (ec) break;
  }
  Clock::time_point at = Clock::now();
  if (got != total) std::fprintf(stderr, "sink got %zu of %zu bytes\n", got, total);
  return at;
}

// The sink: accepts one connection (TLS when a context is given) and reads
// everything; the future holds the time of the last byte.
std::future<Clock::time_point> startSink(tcp::acceptor& acceptor, std::shared_ptr<ssl::context> tls,
                                         std::size_t total) {
  return std::async(std::launch::async, [&acceptor, tls, total] {
    tcp::socket s = acceptor.accept();
    if (!tls) return drain(s, total);
    ssl::stream<tcp::socket&> t(s, *tls);
    t.handshake(ssl::stream_base::server);
    return drain(t, total);
  });
}

// Sends total bytes to port and closes; returns when it started.
Clock::time_point send(asio::io_context& io, unsigned short port, std::size_t total) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.set_option(tcp::no_delay(true));
  std::vector<char> chunk(64 * 1024, 'x');
  Clock::time_point start = Clock::now();
  for (std::size_t left = total; left > 0;) {
    std::size_t n = std::min(left, chunk.size());
    asio::write(s, asio::buffer(chunk.data(), n));
    left -= n;
  }
  s.shutdown(tcp::socket::shutdown_send);
  // Wait for the relay to close its side: the bytes have left it by then.
  boost::system::error_code ec;
  char c;
  s.read_some(asio::buffer(&c, 1), ec);
  return start;
}

// The plain relay: one thread per direction, blocking reads and writes.
template <class Out>
void copyLoop(tcp::socket& from, Out& to, tcp::socket& inner, tcp::socket& outer) {
  std::vector<char> buf(kChunk);
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (n) asio::write(to, asio::buffer(buf.data(), n), ec);
    if (ec) break;
  }
  inner.close(ec);
  outer.close(ec);
}

void plainRelay(tcp::acceptor& publicSide, unsigned short sinkPort, ssl::context* clientTls) {
  tcp::socket in = publicSide.accept();
  tcp::socket out(publicSide.get_executor());
  out.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sinkPort));
  in.set_option(tcp::no_delay(true));
  out.set_option(tcp::no_delay(true));
  if (!clientTls) {
    std::thread back([&] { copyLoop(out, in, in, out); });
    copyLoop(in, out, in, out);
    back.join();
    return;
  }
  ssl::stream<tcp::socket&> t(out, *clientTls);
  t.handshake(ssl::stream_base::client);
  // One thread only: an ssl::stream must not be used from two at once, and
  // nothing comes back from the sink.
  copyLoop(in, t, in, out);
}

double runOnce(bool useJoin, bool tls, std::size_t total, const Cert& cert) {
  asio::io_context io, relayIo(1);
  // The relay's acceptor belongs to the relay's context, which runs.
  tcp::acceptor publicSide(relayIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor sinkSide(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  unsigned short sinkPort = sinkSide.local_endpoint().port();
  auto sinkDone = startSink(sinkSide, tls ? sinkTls(cert) : nullptr, total);

  std::thread relay;
  if (useJoin) {
    conn::TlsConfig clientTls;
    if (tls) {
      conn::ClientTlsOptions options;
      options.rootCerts = {cert.certPem};
      clientTls = conn::NewClientTlsConfig(options, "127.0.0.1").value;
    }
    asio::co_spawn(relayIo, [&, clientTls]() -> asio::awaitable<void> {
      tcp::socket s = co_await publicSide.async_accept(asio::use_awaitable);
      auto server = conn::NewServerConn(std::move(s), "pxy", nullptr);
      auto local = co_await conn::Dial("127.0.0.1:" + std::to_string(sinkPort), "prv", tls ? &clientTls : nullptr);
      if (local.err) {
        std::fprintf(stderr, "dial: %s\n", local.err.Message().c_str());
        std::exit(1);
      }
      co_await conn::Join(server, local.value);
    }, asio::detached);
    relay = std::thread([&] { relayIo.run(); });
  } else {
    ssl::context clientTls(ssl::context::tls_client);
    clientTls.add_certificate_authority(asio::buffer(cert.certPem));
    clientTls.set_verify_mode(ssl::verify_peer);
    relay = std::thread([&, clientTls = std::move(clientTls)]() mutable {
      plainRelay(publicSide, sinkPort, tls ? &clientTls : nullptr);
    });
  }

  Clock::time_point start = send(io, publicSide.local_endpoint().port(), total);
  Clock::time_point end = sinkDone.get();
  relay.join();
  double seconds = std::chrono::duration<double>(end - start).count();
  return static_cast<double>(total) / (1 << 20) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::size_t total = mib << 20;
  Cert cert = makeCert();
  std::printf("%-10s %14s %14s %8s\n", "leg", "join MiB/s", "plain MiB/s", "ratio");
  for (bool tls : {false, true}) {
    // Best of a few rounds, alternating, to keep machine noise out.
    double joined = 0, plain = 0;
    for (int r = 0; r < rounds; ++r) {
      joined = std::max(joined, runOnce(true, tls, total, cert));
      plain = std::max(plain, runOnce(false, tls, total, cert));
    }
    std::printf("%-10s %14.0f %14.0f %8.2f\n", tls ? "tls" : "plain", joined, plain, joined / plain);
  }
  return 0;
}
