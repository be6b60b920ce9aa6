// Visitors of http and tcp tunnels reach the tunnel's client through a
// proxy connection, over spares that may have died, and get an answer
// when no client serves them.
#include "server/visitor.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "msg/frame.h"
#include "server/http_front.h"
#include "server/server_fixture.h"
#include "server/visitor_fixture.h"

namespace holvo::server {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

// A client that takes each ReqProxy and registers the proxy connection,
// and then leaves it to the test; the tunnel is the one asked for.
struct ManualClient {
  std::shared_ptr<TestClient> client;
  std::string url;

  static asio::awaitable<ManualClient> Open(const TestServer& server, msg::ReqTunnel req) {
    ManualClient out;
    out.client = co_await TestClient::Connect(server, "", "", false);
    co_await out.client->Send(req);
    while (out.url.empty()) {
      auto m = co_await out.client->ReadDirect();
      if (!m) co_return out;
      if (auto* nt = std::get_if<msg::NewTunnel>(&*m)) out.url = nt->Url;
    }
    co_return out;
  }
  // Waits for the next ReqProxy and answers it; the connection has
  // registered once this returns.
  asio::awaitable<conn::ConnPtr> NextProxy(const TestServer& server) {
    for (;;) {
      auto m = co_await client->ReadDirect();
      if (!m) co_return nullptr;
      if (!std::holds_alternative<msg::ReqProxy>(*m)) continue;
      conn::ConnPtr c = co_await server.DialTunnelPort();
      msg::RegProxy reg(client->authResp.ClientId);
      co_await msg::WriteMsg(*c, reg);
      co_return c;
    }
  }
};

TEST(VisitorTest, TcpTunnelCarriesBytesBothWays) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server = TestServer::Start(ex);
    auto client = co_await TestClient::Connect(server);
    msg::ReqTunnel tcp("echo", "1", "tcp", "", "", "", 0);
    auto answers = co_await client->Request(tcp, 1);
    CO_ASSERT_TRUE(answers.size() == 1 && answers[0].Error.empty());
    std::string port = answers[0].Url.substr(answers[0].Url.rfind(':') + 1);

    auto visitor = co_await conn::Dial("127.0.0.1:" + port, "visitor", nullptr);
    CO_ASSERT_TRUE(!visitor.err);
    std::string payload(200 * 1024, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
    co_await visitor.value->Write(asio::buffer(payload));
    std::string echoed(payload.size(), '\0');
    std::size_t got = 0;
    while (got < echoed.size()) {
      conn::IoResult r = co_await visitor.value->Read(asio::buffer(echoed.data() + got, echoed.size() - got));
      got += r.n;
      if (r.ec) break;
    }
    EXPECT_EQ(got, payload.size());
    EXPECT_TRUE(echoed == payload);
  });
}

TEST(VisitorTest, VisitorsWaitingInVainAreAnswered) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Settings settings = QuietSettings();
    settings.proxyWaitTimeout = std::chrono::milliseconds(100);
    TestServer server = TestServer::Start(ex, settings);
    // A client that never answers ReqProxy.
    auto client = co_await TestClient::Connect(server, "", "", false);
    msg::ReqTunnel web("web", "1", "http", "", "demo", "", 0);
    msg::ReqTunnel tcp("ssh", "2", "tcp", "", "", "", 0);
    co_await client->Send(web);
    co_await client->Send(tcp);
    std::string tcpUrl;
    while (tcpUrl.empty()) {
      auto m = co_await client->ReadDirect();
      CO_ASSERT_TRUE(m);
      if (auto* nt = std::get_if<msg::NewTunnel>(&*m); nt && nt->Protocol == "tcp") tcpUrl = nt->Url;
    }

    std::string got = co_await visit(server.HttpAddr(), get("demo.localhost"));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway")) << got;
    EXPECT_NE(
        got.find("Tunnel " + util::Sprintf("http://demo.localhost:%d", server.HttpPort()) + " unavailable"),
        std::string::npos)
        << got;
    EXPECT_EQ(co_await visit("127.0.0.1:" + tcpUrl.substr(tcpUrl.rfind(':') + 1), "hello"), "");
  });
}

TEST(VisitorTest, ManyVisitorsAtOnceEachGetTheirOwnProxy) {
  test::RunAsync(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Settings settings = QuietSettings();
        settings.proxyPoolDepth = 2;
        TestServer server = TestServer::Start(ex, settings);
        auto client = co_await TestClient::Connect(server);
        msg::ReqTunnel web("web", "1", "http", "", "demo", "", 0);
        auto answers = co_await client->Request(web, 1);
        CO_ASSERT_TRUE(answers.size() == 1 && answers[0].Error.empty());

        constexpr int kVisitors = 40;
        auto served = std::make_shared<std::atomic<int>>(0);
        using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
        auto done = std::make_shared<Done>(ex, kVisitors);
        for (int i = 0; i < kVisitors; ++i) {
          asio::co_spawn(ex, visit(server.HttpAddr(), get("demo.localhost")),
                         [served, done](std::exception_ptr, std::string got) {
                           if (got.starts_with("HTTP/1.1 200 OK")) ++*served;
                           done->try_send(boost::system::error_code{});
                         });
        }
        for (int i = 0; i < kVisitors; ++i) co_await done->async_receive(kUseTuple);
        EXPECT_EQ(served->load(), kVisitors);
        EXPECT_EQ(client->ProxiesServed(), kVisitors);
      },
      {.threads = 2});
}

// Knowing a client's id is not enough to receive its visitors: proxy
// connections that its session did not ask for are closed, and the
// visitor is served by the client itself.
TEST(VisitorTest, StrangersProxyConnectionsGetNoVisitor) {
  {
    test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
      TestServer server = TestServer::Start(ex);
      auto victim = co_await TestClient::Connect(server);
      msg::ReqTunnel web("web", "1", "http", "", "demo", "", 0);
      auto answers = co_await victim->Request(web, 1);
      CO_ASSERT_TRUE(answers.size() == 1 && answers[0].Error.empty());

      // Each stranger's connection answers any visitor it gets.
      constexpr int kStrangers = 4;
      using Outcome = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
      Outcome outcome(ex, kStrangers);
      std::vector<conn::ConnPtr> strangers;
      for (int i = 0; i < kStrangers; ++i) {
        conn::ConnPtr c = co_await server.DialTunnelPort();
        msg::RegProxy reg(victim->authResp.ClientId);
        co_await msg::WriteMsg(*c, reg);
        strangers.push_back(c);
        asio::co_spawn(ex, [c, &outcome]() -> asio::awaitable<void> {
          msg::StartProxy start;
          bool served = !(co_await msg::ReadMsgInto(*c, start));
          if (served) {
            std::string_view page = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nstranger";
            co_await c->Write(asio::buffer(page));
            c->Close();
          }
          outcome.try_send(boost::system::error_code{}, served);
        }, asio::detached);
      }

      std::string got = co_await visit(server.HttpAddr(), get("demo.localhost"));
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
      EXPECT_EQ(got.find("stranger"), std::string::npos) << got;
      for (auto& c : strangers) c->Close();
      for (int i = 0; i < kStrangers; ++i) {
        auto [ec, served] = co_await outcome.async_receive(kUseTuple);
        EXPECT_FALSE(served);
      }
      EXPECT_GE(victim->ProxiesServed(), 1);
    });
  }
}

// A client that stops answering is given up on when its control
// connection falls silent: the visitor waiting on its proxy connection
// gets the 502 page then, not after the client's own time-outs.
TEST(VisitorTest, VisitorsOfAStalledClientGetTheErrorPage) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Settings settings = QuietSettings();
    settings.proxyPoolDepth = 1;
    settings.controlIdleTimeout = std::chrono::milliseconds(500);
    TestServer server = TestServer::Start(ex, settings);
    auto stalled = co_await ManualClient::Open(server, msg::ReqTunnel("web", "1", "http", "", "demo", "", 0));
    CO_ASSERT_TRUE(!stalled.url.empty());

    // The client pings until its spare has been handed the visitor, and
    // from then on says nothing: it stalls when the test is ready for it.
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> answered(ex, 1);
    auto visitor = [&]() -> asio::awaitable<void> {
      std::string got = co_await visit(server.HttpAddr(), get("demo.localhost"));
      answered.try_send(boost::system::error_code{}, std::move(got));
    };
    conn::ConnPtr spare;
    bool handedOver = false;
    asio::steady_timer pacing(ex);
    auto ping = [&]() -> asio::awaitable<void> {
      while (!handedOver) {
        co_await stalled.client->Send(msg::Ping{});
        pacing.expires_after(std::chrono::milliseconds(10));
        co_await pacing.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    };
    auto handOver = [&]() -> asio::awaitable<void> {
      spare = co_await stalled.NextProxy(server);
      if (spare) {
        asio::co_spawn(ex, visitor(), asio::detached);
        msg::StartProxy start;
        EXPECT_FALSE(co_await msg::ReadMsgInto(*spare, start)) << "the spare was not given the visitor";
      }
      handedOver = true;
      pacing.cancel();
    };
    co_await (ping() && handOver());
    CO_ASSERT_TRUE(spare);

    auto [ec, got] = co_await answered.async_receive(kUseTuple);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway")) << got;
    // The spare carried the visitor's request, and was closed with the session.
    std::string forwarded = co_await Converse(*spare, "");
    EXPECT_TRUE(forwarded.starts_with("GET /path?q=1 HTTP/1.1")) << forwarded;
  });
}

// Plays the local service on a proxy connection: takes StartProxy and one
// request head, answers it and closes.
asio::awaitable<bool> answerOn(conn::Conn& proxy, std::string_view body) {
  msg::StartProxy start;
  if (co_await msg::ReadMsgInto(proxy, start)) co_return false;
  std::string head;
  char chunk[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    conn::IoResult r = co_await proxy.Read(asio::buffer(chunk));
    head.append(chunk, r.n);
    if (r.ec) co_return false;
  }
  std::string answer = util::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                                     body.size(), body);
  co_await proxy.Write(asio::buffer(answer));
  proxy.Close();
  co_return true;
}

// A spare that died while it waited (its client closed it, or it was
// reset) is passed over: the visitor is served over the next connection,
// not given the error page.
TEST(VisitorTest, ASpareThatDiedIsPassedOver) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    test::RunAsync([reset](asio::any_io_executor ex) -> asio::awaitable<void> {
      Settings settings = QuietSettings();
      settings.proxyPoolDepth = 1;
      TestServer server = TestServer::Start(ex, settings);
      auto client =
          co_await ManualClient::Open(server, msg::ReqTunnel("web", "1", "http", "", "demo", "", 0));
      CO_ASSERT_TRUE(!client.url.empty());
      conn::ConnPtr dead = co_await client.NextProxy(server);
      CO_ASSERT_TRUE(dead);
      auto pooled = [&] { return server.server->Context()->registry.Count().spares == 1; };
      CO_ASSERT_TRUE(co_await test::Eventually(pooled));
      if (reset) {
        dead->Abort();
      } else {
        dead->Close();
      }

      auto visitor = co_await conn::Dial(server.HttpAddr(), "visitor", nullptr);
      CO_ASSERT_TRUE(!visitor.err);
      co_await visitor.value->Write(asio::buffer(get("demo.localhost")));
      conn::ConnPtr fresh = co_await client.NextProxy(server);
      CO_ASSERT_TRUE(fresh);
      // The visitor's answer ends the fresh connection's wait too, so that
      // an error page fails the test at once.
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> answered(ex, 1);
      auto readAnswer = [&]() -> asio::awaitable<void> {
        std::string got = co_await Converse(*visitor.value, "");
        fresh->Close();
        answered.try_send(boost::system::error_code{}, std::move(got));
      };
      asio::co_spawn(ex, readAnswer(), asio::detached);
      bool servedFresh = co_await answerOn(*fresh, "served");
      auto [ec, got] = co_await answered.async_receive(kUseTuple);
      EXPECT_TRUE(servedFresh);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
      EXPECT_TRUE(got.ends_with("served")) << got;
    });
  }
}

// A response cut short by a failure on the client's side (its proxy
// connection ends without a TLS close alert) reaches the visitor as a
// reset, never as a clean end: a close-delimited body would look whole.
// A reset from the client is an answer that failed: the visitor sees the
// failure, after whatever of the answer came first, and never an answer
// of holvod's own in its place (the reset may overtake all of the bytes).
TEST(VisitorTest, AResponseCutShortIsAResetForTheVisitor) {
  for (std::string sent : {std::string("HTTP/1.0 200 OK\r\n\r\npart of a body"), std::string()}) {
    SCOPED_TRACE(sent.empty() ? "reset before any byte" : "reset after part of a body");
    test::RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      TestServer server = TestServer::Start(ex);
      auto client = co_await ManualClient::Open(server, msg::ReqTunnel("web", "1", "http", "", "demo", "", 0));
      CO_ASSERT_TRUE(!client.url.empty());
      auto visitor = co_await conn::Dial(server.HttpAddr(), "visitor", nullptr);
      CO_ASSERT_TRUE(!visitor.err);
      co_await visitor.value->Write(asio::buffer(get("demo.localhost")));
      conn::ConnPtr proxy = co_await client.NextProxy(server);
      CO_ASSERT_TRUE(proxy);
      msg::StartProxy start;
      CO_ASSERT_TRUE(!(co_await msg::ReadMsgInto(*proxy, start)));
      if (!sent.empty()) co_await proxy->Write(asio::buffer(sent));
      proxy->Abort();

      std::string got;
      char chunk[4096];
      conn::IoResult r;
      do {
        r = co_await visitor.value->Read(asio::buffer(chunk));
        got.append(chunk, r.n);
      } while (!r.ec);
      EXPECT_EQ(got, sent);
      EXPECT_EQ(r.ec, asio::error::connection_reset) << r.ec.message();
    });
  }
}

}  // namespace
}  // namespace holvo::server
