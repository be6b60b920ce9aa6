// Shared pieces of the server tests: a holvod on 127.0.0.1:0 with a test
// certificate, and small in-process clients that speak the control
// protocol to it, play the tunnel client's proxy side, and visit tunnels.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conn/address.h"
#include "conn/dial.h"
#include "msg/frame.h"
#include "server/server.h"
#include "support/certs.h"
#include "support/run_async.h"

namespace holvo::server::testing {

namespace asio = boost::asio;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

inline const test::TestCa& TestAuthority() {
  static const auto* ca = new test::TestCa("holvod test CA");
  return *ca;
}

// Settings for tests: no spare proxy connections asked for ahead of need
// unless a test wants them, so that the control connection carries only
// what the test provokes.
// The visitors of tests close as soon as they have read the answer; no
// lingering is needed for them after an error page.
inline Settings QuietSettings() {
  Settings s;
  s.proxyPoolDepth = 0;
  s.lingerAfterError = std::chrono::milliseconds(0);
  return s;
}

struct TestServer {
  std::shared_ptr<Server> server;
  conn::TlsConfig clientTls;

  static TestServer Start(asio::any_io_executor ex, Settings settings = QuietSettings(),
                          std::vector<std::string> tokens = {}) {
    static const test::KeyPair pair =
        TestAuthority().Issue({.dnsNames = {"localhost", "demo.localhost"}, .ipAddresses = {"127.0.0.1"}});
    ServerConfig config;
    config.tunnelAddr = config.httpAddr = config.httpsAddr = "127.0.0.1:0";
    config.tls.certPem = pair.cert;
    config.tls.keyPem = pair.key;
    config.authTokens = std::move(tokens);
    config.settings = settings;
    auto started = Server::Start(ex, config);
    EXPECT_FALSE(started.err) << started.err.Message();
    auto tls = conn::NewClientTlsConfig({.rootCerts = {TestAuthority().CertPem()}}, "127.0.0.1");
    EXPECT_FALSE(tls.err) << tls.err.Message();
    return TestServer{started.value, tls.value};
  }
  ~TestServer() {
    if (server) server->Stop();
  }

  std::string TunnelAddr() const { return conn::EndpointString(server->TunnelEndpoint()); }
  std::string HttpAddr() const { return conn::EndpointString(server->HttpEndpoint()); }
  std::uint16_t HttpPort() const { return server->HttpEndpoint().port(); }
  std::uint16_t HttpsPort() const { return server->HttpsEndpoint().port(); }

  asio::awaitable<conn::ConnPtr> DialTunnelPort() const {
    auto dialled = co_await conn::Dial(TunnelAddr(), "test", &clientTls);
    EXPECT_FALSE(dialled.err) << dialled.err.Message();
    co_return dialled.value;
  }
};

// Reads the next message; an empty optional when the connection failed or
// ended (or the payload was null).
inline asio::awaitable<std::optional<msg::Message>> NextMessage(conn::Conn& c) {
  auto m = co_await msg::ReadMsg(c);
  if (m.err) co_return std::nullopt;
  co_return std::move(m.value);
}

// True once the peer has closed the connection (a read fails).
inline asio::awaitable<bool> ClosedByPeer(conn::Conn& c) {
  char byte;
  conn::IoResult r = co_await c.Read(asio::buffer(&byte, 1));
  co_return r.ec.operator bool();
}

// Writes out (if any), then reads until the peer closes.
inline asio::awaitable<std::string> Converse(conn::Conn& c, std::string out) {
  if (!out.empty()) co_await c.Write(asio::buffer(out));
  std::string got;
  char chunk[16 * 1024];
  for (;;) {
    conn::IoResult r = co_await c.Read(asio::buffer(chunk));
    got.append(chunk, r.n);
    if (r.ec) co_return got;
  }
}

// A tunnel client on one control connection: it authenticates, asks for
// tunnels, and answers every ReqProxy with a proxy connection that serves
// its visitor like a local service would (tcp: echoes; http: answers
// "<url> <visitor address> <request line>", and closes unless KeepAlive
// was asked for: then it answers each request head that comes). Other
// control messages are handed to the test through Next().
class TestClient : public std::enable_shared_from_this<TestClient> {
 public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, msg::Message)>;

  TestClient(const TestServer& server, conn::ConnPtr ctl)
      : server_(server), ctl_(std::move(ctl)), inbox_(ctl_->GetExecutor(), 64) {}

  // Authenticates; with answerProxies, a reader task starts that serves
  // proxies and queues every other message.
  static asio::awaitable<std::shared_ptr<TestClient>> Connect(const TestServer& server,
                                                              std::string token = {},
                                                              std::string clientId = {},
                                                              bool answerProxies = true) {
    auto client = std::make_shared<TestClient>(server, co_await server.DialTunnelPort());
    msg::Auth auth("2", "3.0", std::move(token), "", "linux", "amd64", std::move(clientId));
    co_await msg::WriteMsg(*client->ctl_, auth);
    co_await msg::ReadMsgInto(*client->ctl_, client->authResp);
    if (client->authResp.Error.empty() && answerProxies) {
      asio::co_spawn(client->ctl_->GetExecutor(), client->readLoop(client), asio::detached);
    }
    co_return client;
  }

  asio::awaitable<util::Error> Send(const msg::Message& m) { co_return co_await msg::WriteMsg(*ctl_, m); }

  // The next message other than ReqProxy; nullopt once the connection ended.
  asio::awaitable<std::optional<msg::Message>> Next() {
    auto [ec, m] = co_await inbox_.async_receive(kUseTuple);
    if (ec) co_return std::nullopt;
    co_return std::move(m);
  }

  asio::awaitable<std::vector<msg::NewTunnel>> Request(const msg::ReqTunnel& req, std::size_t answers) {
    co_await Send(req);
    std::vector<msg::NewTunnel> out;
    while (out.size() < answers) {
      auto m = co_await Next();
      if (!m) break;
      if (auto* nt = std::get_if<msg::NewTunnel>(&*m)) out.push_back(*nt);
    }
    co_return out;
  }

  // For a client made without answerProxies: the next message, read
  // directly from the control connection.
  asio::awaitable<std::optional<msg::Message>> ReadDirect() { co_return co_await NextMessage(*ctl_); }

  void Close() { ctl_->Close(); }
  void KeepAlive() { keepAlive_ = true; }
  // The request lines that reached the local side, in order.
  std::vector<std::string> RequestLines() const {
    std::lock_guard lock(mu_);
    return requestLines_;
  }
  conn::Conn& Control() { return *ctl_; }
  int ProxiesServed() const { return served_; }

  msg::AuthResp authResp;

 private:
  asio::awaitable<void> readLoop(std::shared_ptr<TestClient> self) {
    for (;;) {
      auto m = co_await NextMessage(*ctl_);
      if (!m) break;
      if (std::holds_alternative<msg::ReqProxy>(*m)) {
        asio::co_spawn(ctl_->GetExecutor(), proxy(self), asio::detached);
        continue;
      }
      co_await inbox_.async_send(boost::system::error_code{}, std::move(*m), kUseTuple);
    }
    inbox_.close();
  }

  // self keeps the client alive while the proxy runs.
  asio::awaitable<void> proxy(std::shared_ptr<TestClient> self) {
    (void)self;
    conn::ConnPtr c = co_await server_.DialTunnelPort();
    if (!c) co_return;
    msg::RegProxy reg(authResp.ClientId);
    co_await msg::WriteMsg(*c, reg);
    msg::StartProxy start;
    if (co_await msg::ReadMsgInto(*c, start)) co_return;
    ++served_;
    std::string got;
    char chunk[16 * 1024];
    for (bool more = true; more;) {
      conn::IoResult r = co_await c->Read(asio::buffer(chunk));
      if (start.Url.starts_with("tcp://")) {
        if (r.n) co_await c->Write(asio::buffer(chunk, r.n));
        if (r.ec) break;
        continue;
      }
      got.append(chunk, r.n);
      for (std::size_t end; (end = got.find("\r\n\r\n")) != std::string::npos;) {
        std::string line = got.substr(0, got.find("\r\n"));
        got.erase(0, end + 4);
        {
          std::lock_guard lock(mu_);
          requestLines_.push_back(line);
        }
        std::string body = start.Url + " " + start.ClientAddr + " " + line;
        std::string answer =
            util::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n%s", body.size(),
                          keepAlive_ ? "" : "Connection: close\r\n", body);
        co_await c->Write(asio::buffer(answer));
        if (!keepAlive_) more = false;
        if (!more) break;
      }
      if (r.ec) break;
    }
    c->Close();
  }

  const TestServer& server_;
  conn::ConnPtr ctl_;
  Channel inbox_;
  std::atomic<int> served_{0};
  std::atomic<bool> keepAlive_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requestLines_;
};

}  // namespace holvo::server::testing
