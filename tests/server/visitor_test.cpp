// Visitors of http and tcp tunnels reach the tunnel's client through a
// proxy connection; the fronts answer unknown hosts, missing credentials
// and absent clients themselves.
#include "server/visitor.h"

#include <gtest/gtest.h>

#include "server/http_front.h"
#include "server/server_fixture.h"

namespace holvo::server {
namespace {

using namespace testing;

asio::awaitable<std::string> visit(std::string addr, std::string request) {
  auto visitor = co_await conn::Dial(addr, "visitor", nullptr);
  EXPECT_FALSE(visitor.err) << visitor.err.Message();
  if (visitor.err) co_return "";
  co_return co_await Converse(*visitor.value, request);
}

std::string get(const std::string& host, const std::string& extraHeaders = "") {
  return "GET /path?q=1 HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders + "\r\n";
}

TEST(VisitorTest, HttpVisitorsAreRoutedByHost) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server = TestServer::Start(ex);
    auto client = co_await TestClient::Connect(server);
    msg::ReqTunnel open("web", "1", "http", "", "demo", "", 0);
    msg::ReqTunnel guarded("api", "2", "http", "", "api", "user:pa:ss", 0);
    auto a = co_await client->Request(open, 1);
    auto b = co_await client->Request(guarded, 1);
    CO_ASSERT_TRUE(a.size() == 1 && b.size() == 1);
    std::string host = util::Sprintf("demo.localhost:%d", server.HttpPort());
    std::string apiHost = util::Sprintf("api.localhost:%d", server.HttpPort());

    // The local side sees the whole request as sent, and the visitor's
    // address in StartProxy.
    std::string answer = co_await visit(server.HttpAddr(), get(host));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_NE(answer.find(a[0].Url + " 127.0.0.1:"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with(" GET /path?q=1 HTTP/1.1")) << answer;

    struct Case {
      std::string request;
      std::string status;
      std::string text;  // a part of the answer
    };
    const std::vector<Case> cases = {
        {get(util::Sprintf("DEMO.localhost.:%d", server.HttpPort())), "200 OK", a[0].Url},
        {get("nowhere.localhost"), "404 Not Found", "Tunnel nowhere.localhost not found"},
        {get("<b>.localhost"), "404 Not Found", "Tunnel &lt;b&gt;.localhost not found"},
        {"GET / HTTP/1.1\r\n\r\n", "400 Bad Request", "no Host header"},
        {get(apiHost), "401 Unauthorized", "WWW-Authenticate: Basic realm=\"holvo\""},
        {get(apiHost, "Authorization: Basic dXNlcjp3cm9uZw==\r\n"), "401 Unauthorized", ""},  // user:wrong
        {get(apiHost, "Authorization: Basic dXNlcjpwYTpzcw==\r\n"), "200 OK", b[0].Url},      // user:pa:ss
        {get(apiHost, "Authorization: basic  dXNlcjpwYTpzcw== \r\n"), "200 OK", b[0].Url},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request);
      std::string got = co_await visit(server.HttpAddr(), c.request);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << got;
      EXPECT_NE(got.find(c.text), std::string::npos) << got;
    }
  });
}

TEST(VisitorTest, OversizedHeadIsRefused) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Settings settings = QuietSettings();
    settings.maxRequestHead = 1024;
    TestServer server = TestServer::Start(ex, settings);
    std::string got =
        co_await visit(server.HttpAddr(), get("demo.localhost", "X-Pad: " + std::string(2000, 'x') + "\r\n"));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431")) << got;
  });
}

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
      2);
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

}  // namespace
}  // namespace holvo::server
