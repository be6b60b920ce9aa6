// What one proxy connection's TLS handshake costs each side, in CPU time:
// holvo's client context and holvod's server context (the development
// certificate) shake hands over an in-memory pair of BIOs, so that only
// the TLS library's work is counted, not the network's. Three forms:
//   full        no session to resume
//   resumed     TLS 1.3 resumption from the ticket of the connection before,
//               as every proxy connection after the first does
//   resumed-1.2 TLS 1.2 resumption of a session id, for comparison: TLS 1.3
//               makes a fresh key exchange even when it resumes
// After each handshake the server sends one byte, which the client reads:
// that read takes in the session tickets, as holvo's read of StartProxy
// does.
//
//   handshake_bench [handshakes=2000] [tls-dir=assets/server/tls]   (from the repository root)
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "conn/tls.h"

namespace {

using holvo::conn::TlsConfig;

double threadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// CPU time spent in each side's calls, summed over the run.
struct Sides {
  double client = 0, server = 0;
};

template <class F>
auto timed(double& total, F f) {
  double start = threadCpuMicros();
  auto result = f();
  total += threadCpuMicros() - start;
  return result;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

enum class Form { kFull, kResumed, kResumed12 };

// One connection: SSL objects, handshake, one byte to the client, and the
// orderly end that keeps the session resumable. Returns whether it resumed.
bool connectOnce(SSL_CTX* server, const TlsConfig& client, holvo::conn::TlsSessionSlot& slot, Form form,
                 Sides& sides) {
  SSL* c = timed(sides.client, [&] { return SSL_new(client.context->native_handle()); });
  SSL* s = timed(sides.server, [&] { return SSL_new(server); });
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  if (form == Form::kResumed12) SSL_set_max_proto_version(c, TLS1_2_VERSION);
  if (form != Form::kFull) {
    holvo::conn::setSessionSlot(c, &slot);
    if (SSL_SESSION* session = slot.cache->get(slot.key)) {
      SSL_set_session(c, session);
      SSL_SESSION_free(session);
    }
  }
  bool clientDone = false, serverDone = false;
  for (int round = 0; round < 10 && !(clientDone && serverDone); ++round) {
    if (!clientDone) clientDone = timed(sides.client, [&] { return SSL_do_handshake(c); }) == 1;
    if (!serverDone) serverDone = timed(sides.server, [&] { return SSL_do_handshake(s); }) == 1;
  }
  if (!clientDone || !serverDone) {
    std::fprintf(stderr, "handshake failed: %s\n", holvo::conn::tlsErrorText("unknown").c_str());
    std::exit(1);
  }
  char byte = 'x';
  timed(sides.server, [&] { return SSL_write(s, &byte, 1); });
  timed(sides.client, [&] { return SSL_read(c, &byte, 1); });
  bool resumed = SSL_session_reused(c) == 1;
  SSL_set_shutdown(c, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_set_shutdown(s, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  timed(sides.client, [&] { SSL_free(c); return 0; });
  timed(sides.server, [&] { SSL_free(s); return 0; });
  return resumed;
}

void run(const char* name, Form form, int n, SSL_CTX* server, const TlsConfig& client) {
  holvo::conn::TlsSessionSlot slot{std::make_shared<holvo::conn::TlsSessionCache>(), "localhost"};
  Sides warm;
  connectOnce(server, client, slot, form, warm);  // the first connection is always a full one
  Sides sides;
  int resumed = 0;
  for (int i = 0; i < n; ++i) resumed += connectOnce(server, client, slot, form, sides) ? 1 : 0;
  std::printf("%-12s client %6.0f us  server %6.0f us  per handshake (CPU), %d of %d resumed\n", name,
              sides.client / n, sides.server / n, resumed, n);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string dir = argc > 2 ? argv[2] : "assets/server/tls";
  auto server = holvo::conn::NewServerTlsContext({.certFile = dir + "/dev.crt", .keyFile = dir + "/dev.key"});
  if (server.err) {
    std::fprintf(stderr, "%s\n", server.err.Message().c_str());
    return 1;
  }
  std::string ca = readFile("assets/client/tls/snakeoilca.crt");
  auto client = holvo::conn::NewClientTlsConfig({.rootCerts = {ca}}, "localhost");
  if (client.err) {
    std::fprintf(stderr, "%s\n", client.err.Message().c_str());
    return 1;
  }
  SSL_CTX* serverCtx = server.value->native_handle();
  run("full", Form::kFull, n, serverCtx, client.value);
  run("resumed", Form::kResumed, n, serverCtx, client.value);
  run("resumed-1.2", Form::kResumed12, n, serverCtx, client.value);
  return 0;
}
