// Dialing through a proxy: an in-process fake for the exact bytes and the
// odd answers, and a real tinyproxy for the paths users take.
#include "conn/proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "conn/conn_fixture.h"
#include "conn/dial.h"
#include "conn/tls.h"
#include "support/certs.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawn so that tinyproxy
// inherits the environment.
extern char** environ;

namespace holvo::conn {
namespace {

using namespace holvo::conn::testing;
using holvo::test::KeyPair;
using holvo::test::TempDir;
using holvo::test::TestCa;

// Made on first use and never deleted, so no destructor runs at exit while another static might
// still use it.
const TestCa& ca() {
  static const TestCa* made = new TestCa();
  return *made;
}
// Names only the DNS name localhost and no IP address, which the failing https proxy case below
// depends on.
const KeyPair& localhostCert() {
  static const KeyPair made = ca().Issue({.dnsNames = {"localhost"}});
  return made;
}

std::shared_ptr<asio::ssl::context> localhostServerContext() {
  auto made = NewServerTlsContext({.certPem = localhostCert().cert, .keyPem = localhostCert().key});
  EXPECT_FALSE(made.err) << made.err.Message();
  return made.value;
}

// Trusts the test CA and checks for the name localhost, whatever address is dialled, so the
// target's certificate fits even though the proxy is asked for an address.
TlsConfig targetTls() {
  auto made = NewClientTlsConfig({.rootCerts = {ca().CertPem()}}, "localhost");
  EXPECT_FALSE(made.err) << made.err.Message();
  return made.value;
}

// Copies one direction until a read or write fails, then closes both connections. That close also
// ends the pump running the other way, so a pair of pumps finishes together.
asio::awaitable<void> pump(LoggedConnPtr from, LoggedConnPtr to) {
  char buffer[4096];
  for (;;) {
    auto r = co_await from->Read(asio::buffer(buffer));
    if (r.ec) break;
    auto w = co_await to->Write(asio::buffer(buffer, r.n));
    if (w.ec) break;
  }
  from->Close();
  to->Close();
}

// Answers one CONNECT with a scripted response head; after a 200 it relays
// to the target, otherwise it waits for the client to hang up.
struct FakeProxy {
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;  // an https proxy
  std::string response;
  std::string target;
  // What was read up to the blank line, plus anything that arrived in the same read. A client that
  // sent more before the answer would therefore fail the exact comparison.
  std::string requestHead;
  // Set only on the path without a 200, once the client's side has ended.
  bool hungUpOn = false;

  // The acceptor is bound from construction on, so a test can put Port() into the URL before
  // ServeOne runs.
  FakeProxy(asio::io_context& ioc, std::string answer, std::string targetAddr,
            std::shared_ptr<asio::ssl::context> context = nullptr)
      : acceptor(Listen(ioc)),
        tls(std::move(context)),
        response(std::move(answer)),
        target(std::move(targetAddr)) {}

  unsigned short Port() const { return acceptor.local_endpoint().port(); }

  // Returns early when a step fails rather than waiting on, because the tests join it with the
  // client through && and that finishes only when both sides have.
  asio::awaitable<void> ServeOne() {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    auto conn = NewServerConn(std::move(socket), "fpx", tls);
    char buffer[1024];
    // Searches all the text gathered so far, since the four bytes that end the head may be split
    // between two reads.
    while (requestHead.find("\r\n\r\n") == std::string::npos) {
      auto r = co_await conn->Read(asio::buffer(buffer));
      if (r.ec) co_return;
      requestHead.append(buffer, r.n);
    }
    co_await conn->Write(asio::buffer(response));
    // The spaces matter: "HTTP/1.1 200 OK" matches, while "HTTP/1.1 204 No Content" goes the
    // refusal way.
    if (response.find(" 200 ") == std::string::npos) {
      auto r = co_await conn->Read(asio::buffer(buffer));
      // Over TLS a peer may drop the socket without a closing alert, which reads as
      // stream_truncated; that is a hang-up too.
      hungUpOn = r.ec == asio::error::eof || r.ec == asio::ssl::error::stream_truncated;
      conn->Close();
      co_return;
    }
    // Plain TCP: the TLS session is between the client and the target, and the relay only passes
    // its bytes on.
    auto upstream = co_await Dial(target, "fup", nullptr);
    if (upstream.err) co_return;
    co_await (pump(conn, upstream.value) && pump(upstream.value, conn));
  }
};

// The target stands in both the request line and Host. With an empty auth the Proxy-Authorization
// line is missing altogether, not sent empty.
std::string connectHead(const std::string& target, const std::string& auth) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
         "\r\nUser-Agent: Mozilla/5.0 (compatible; holvo)\r\n" +
         (auth.empty() ? "" : "Proxy-Authorization: " + auth + "\r\n") + "\r\n";
}

// Each case runs the client and the fake together, sends a word through the tunnel to a TLS echo
// server, and afterwards compares the recorded head byte for byte.
TEST(ProxyTest, ConnectHeadCredentialsAndAnswersAccepted) {
  struct Case {
    std::string url;  // "%d" stands for the proxy's port
    std::string answer;
    // The expected Proxy-Authorization value; empty when the URL has no user part.
    std::string auth;
  };
  // The user without a password is sent without a colon being demanded of the URL, and the last
  // case has a scheme in capitals and an HTTP/1.0 answer.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:%d", "HTTP/1.1 200 Connection established\r\n\r\n", ""},
      // The password is sent as the user meant it: escapes undone, the
      // first colon separating it from the user name.
      {"http://user:p%40ss:w%2Frd%25@127.0.0.1:%d", "HTTP/1.1 200 OK\r\nVia: fake\r\n\r\n",
       "Basic dXNlcjpwQHNzOncvcmQl"},
      {"http://user@127.0.0.1:%d", "HTTP/1.1 200 OK\r\n\r\n", "Basic dXNlcg=="},
      {"HTTP://127.0.0.1:%d", "HTTP/1.0 200 Connection established\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    asio::io_context ioc;
    auto target = StartEchoServer(ioc, localhostServerContext());
    FakeProxy proxy(ioc, c.answer, target->Addr());
    std::string url = c.url;
    // The first "%d" is the port: the escapes in the password, such as %40 and %2F, do not contain
    // that pair of characters.
    url.replace(url.find("%d"), 2, std::to_string(proxy.Port()));
    TlsConfig tls = targetTls();
    test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
      // A named lambda, because the coroutine it returns uses the closure's captures and the
      // closure must outlive the co_await below.
      auto client = [&]() -> asio::awaitable<void> {
        auto dialled = co_await DialHttpProxy(url, target->Addr(), "ctl", tls);
        CO_ASSERT_NO_ERR(dialled.err);
        EXPECT_EQ("ctl", dialled.value->Id().substr(0, 3));
        // TLS runs end to end, with the target's name.
        EXPECT_EQ("hello", co_await RoundTrip(*dialled.value, "hello"));
        dialled.value->Close();
      };
      // Both sides have to run at once: the client waits for an answer that the proxy gives only
      // after reading the client's head.
      co_await (proxy.ServeOne() && client());
    });
    EXPECT_EQ(connectHead(target->Addr(), c.auth), proxy.requestHead);
  }
}

TEST(ProxyTest, RefusalsAndBadUrls) {
  struct Case {
    std::string url;
    std::string answer;  // empty: no proxy is reached
    // Compared as a prefix, so "Invalid proxy URL: " leaves the parser's own wording open.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:%d", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "Non-200 response from proxy server: 407 Proxy Authentication Required"},
      {"http://127.0.0.1:%d", "HTTP/1.1 204 No Content\r\n\r\n",
       "Non-200 response from proxy server: 204 No Content"},
      {"http://127.0.0.1:%d", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "Reading proxy response: bad version"},
      {"socks5://127.0.0.1:1080", "", "Proxy URL scheme must be http or https, got: socks5"},
      {"http://127.0.0.1", "", "dial tcp: address 127.0.0.1: missing port in address"},
      {"http://[::1", "", "Invalid proxy URL: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.answer);
    asio::io_context ioc;
    // The empty target is not dialled, since none of these answers contains " 200 ".
    FakeProxy proxy(ioc, c.answer, "");
    std::string url = c.url;
    if (auto at = url.find("%d"); at != std::string::npos) url.replace(at, 2, std::to_string(proxy.Port()));
    TlsConfig tls = targetTls();
    test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
      auto client = [&]() -> asio::awaitable<void> {
        auto dialled = co_await DialHttpProxy(url, "target.test:443", "ctl", tls);
        EXPECT_EQ(nullptr, dialled.value);
        EXPECT_TRUE(dialled.err.Message().starts_with(c.error)) << dialled.err.Message();
      };
      // These URLs fail before the fake is contacted; ServeOne would wait in accept for good, so
      // the client runs alone.
      if (c.answer.empty()) {
        co_await client();
      } else {
        co_await (proxy.ServeOne() && client());
      }
    });
    if (!c.answer.empty()) {
      EXPECT_EQ(connectHead("target.test:443", ""), proxy.requestHead);
      EXPECT_TRUE(proxy.hungUpOn) << "the refused connection was left open";
    }
  }
}

TEST(ProxyTest, HttpsProxyIsCheckedAgainstTheHostRoots) {
  TempDir dir;
  // SSL_CERT_FILE holds for the whole process, so each case sets it before dialling and removes it
  // after the run, before a later test can pick it up.
  std::string caFile = dir.Write("ca.pem", ca().CertPem());
  struct Case {
    std::string host;
    std::string error;  // empty: works
  };
  for (const Case& c : std::vector<Case>{
           {"localhost", ""},
           {"127.0.0.1", "Reading proxy response: certificate verify failed: IP address mismatch"},
       }) {
    SCOPED_TRACE(c.host);
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    asio::io_context ioc;
    auto target = StartEchoServer(ioc, localhostServerContext());
    FakeProxy proxy(ioc, "HTTP/1.1 200 OK\r\n\r\n", target->Addr(), localhostServerContext());
    std::string url = "https://" + c.host + ":" + std::to_string(proxy.Port());
    TlsConfig tls = targetTls();
    test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
      auto client = [&]() -> asio::awaitable<void> {
        auto dialled = co_await DialHttpProxy(url, target->Addr(), "ctl", tls);
        if (!c.error.empty()) {
          EXPECT_EQ(c.error, dialled.err.Message());
          // The fake's read fails along with the handshake, so ServeOne returns as well and the
          // joined wait ends.
          co_return;
        }
        CO_ASSERT_NO_ERR(dialled.err);
        // TLS to the target inside TLS to the proxy.
        EXPECT_EQ("hello", co_await RoundTrip(*dialled.value, "hello"));
        dialled.value->Close();
      };
      co_await (proxy.ServeOne() && client());
    });
    ::unsetenv("SSL_CERT_FILE");
    // After a failed handshake no CONNECT head reached the proxy, so there is nothing to compare.
    if (c.error.empty()) {
      EXPECT_EQ(connectHead(target->Addr(), ""), proxy.requestHead);
    }
  }
}

// A tinyproxy of our own on a free loopback port, with its own config.
class Tinyproxy {
 public:
  // Gives the first executable found in the four directories, or "" when there is none, on which
  // the tests skip themselves.
  static std::string Binary() {
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"}) {
      std::string path = std::string(dir) + "/tinyproxy";
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
  }

  // Extra lines go into the config. Fails the test when it cannot start.
  Tinyproxy(const TempDir& dir, unsigned short connectPort, const std::string& extra) {
    // The port is picked by the system and handed over; if another
    // process takes it first, tinyproxy exits and we try the next one.
    for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
      asio::io_context ioc;
      // The acceptor is a temporary and is gone at the end of this statement, which frees the port
      // for tinyproxy to bind.
      port_ = Listen(ioc).local_endpoint().port();
      // ConnectPort limits CONNECT to one port, so the caller decides whether the tunnel to its
      // target is allowed.
      std::string config = "Port " + std::to_string(port_) +
                           "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort " + std::to_string(connectPort) +
                           "\nLogLevel Info\nMaxClients 8\nTimeout 20\n" + extra;
      start(dir.Write("tinyproxy.conf", config));
    }
  }

  // The process is ended before the join: the drain thread leaves its loop only when the pipe's
  // last write end closes, so joining first would wait for good.
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
  }

  bool Running() const { return pid_ > 0; }
  unsigned short Port() const { return port_; }
  // Holds the log up to the point where each attempt became ready or was given up; later output is
  // read and dropped.
  const std::string& Output() const { return output_; }

 private:
  // Starts one process and returns once it listens or has failed. pid_ is set only on success,
  // which is what stops the constructor's retries.
  void start(const std::string& configFile) {
    int fds[2];
    // The close-on-exec flag keeps the original descriptors out of the child; the copies made by
    // dup2 as 1 and 2 do not carry it and stay open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::string binary = Binary();
    // -d keeps tinyproxy in the foreground, so the spawned pid is the server itself and can be
    // signalled and waited for.
    const char* argv[] = {binary.c_str(), "-d", "-c", configFile.c_str(), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now; while it stayed open, a child that exited would
    // never show as end of input.
    if (spawned != 0) {
      ::close(fds[0]);
      return;
    }
    // Ready once it says it listens (logged right after listen()).
    std::string seen;
    bool ready = false;
    while (!ready) {
      pollfd p{fds[0], POLLIN, 0};
      // The ten seconds apply to each wait for more output, not to the whole start.
      if (::poll(&p, 1, 10000) <= 0) break;
      char buffer[512];
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      // Zero means the child closed its output, as it does when it exits because the port was
      // taken.
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
      // Looks through all of seen, as the message may arrive in two pieces.
      ready = seen.find("listening on fd") != std::string::npos;
    }
    // Kept for a failed start as well, so that the test's assertion can print why.
    output_ += seen;
    // The child is reaped here because the destructor knows only the pid of a successful start.
    if (!ready) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      ::close(fds[0]);
      return;
    }
    pid_ = pid;
    // Keep reading so that its log never fills the pipe and stalls it.
    drain_ = std::thread([fd = fds[0]] {
      // The thread works on its own copy of the descriptor, since fds is gone once start returns,
      // and it alone closes it.
      char buffer[512];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    });
  }

  // Stays -1 until a start has succeeded; the loop, Running and the destructor all go by that.
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string output_;
  // Started only together with a set pid_. It must be joined before it is destroyed, or
  // std::thread ends the program.
  std::thread drain_;
};

// Runs the same client against a real proxy with and without a password. One case writes the dot
// as %2E and must still log in, which shows that escapes are undone before the credentials are
// sent.
TEST(ProxyTest, ThroughTinyproxy) {
  if (Tinyproxy::Binary().empty()) GTEST_SKIP() << "tinyproxy is not installed";
  // tinyproxy's config takes only letters, digits and -._ in a password;
  // reserved characters are covered by the fake proxy above.
  struct Case {
    std::string auth;      // BasicAuth line, if any
    std::string userinfo;  // in the proxy URL
    std::string error;     // empty: works
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"BasicAuth user p.ss-w_rd\n", "user:p.ss-w_rd@", ""},
      {"BasicAuth user p.ss-w_rd\n", "user:p%2Ess-w_rd@", ""},
      // tinyproxy answers wrong credentials with 401, missing ones with 407.
      {"BasicAuth user p.ss-w_rd\n", "user:wrong@", "Non-200 response from proxy server: 401 Unauthorized"},
      {"BasicAuth user p.ss-w_rd\n", "",
       "Non-200 response from proxy server: 407 Proxy Authentication Required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth + " " + c.userinfo);
    TempDir dir;
    asio::io_context ioc;
    auto target = StartEchoServer(ioc, localhostServerContext());
    // The target's own port is the one allowed for CONNECT, so a refusal in these cases can only
    // come from the credentials.
    Tinyproxy proxy(dir, target->Port(), c.auth);
    ASSERT_TRUE(proxy.Running()) << proxy.Output();
    std::string url = "http://" + c.userinfo + "127.0.0.1:" + std::to_string(proxy.Port());
    TlsConfig tls = targetTls();
    // tinyproxy serves its clients from threads of its own while this
    // thread runs the target, so the exchange needs no other help.
    test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
      auto dialled = co_await DialHttpProxy(url, target->Addr(), "ctl", tls);
      if (!c.error.empty()) {
        EXPECT_EQ(c.error, dialled.err.Message());
        co_return;
      }
      CO_ASSERT_NO_ERR(dialled.err);
      EXPECT_EQ("hello", co_await RoundTrip(*dialled.value, "hello"));
      dialled.value->Close();
    });
  }
}

TEST(ProxyTest, TinyproxyRefusesAPortItDoesNotAllow) {
  if (Tinyproxy::Binary().empty()) GTEST_SKIP() << "tinyproxy is not installed";
  TempDir dir;
  asio::io_context ioc;
  auto target = StartEchoServer(ioc, localhostServerContext());
  // Allows a port that is sure not to be the target's: 1, or 2 should the target itself be on 1.
  Tinyproxy proxy(dir, static_cast<unsigned short>(target->Port() == 1 ? 2 : 1), "");
  ASSERT_TRUE(proxy.Running()) << proxy.Output();
  TlsConfig tls = targetTls();
  test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
    auto dialled = co_await DialHttpProxy("http://127.0.0.1:" + std::to_string(proxy.Port()), target->Addr(),
                                          "ctl", tls);
    EXPECT_TRUE(dialled.err.Message().starts_with("Non-200 response from proxy server: 403"))
        << dialled.err.Message();
  });
}

}  // namespace
}  // namespace holvo::conn
