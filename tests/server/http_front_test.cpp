// The http front answers what no tunnel should see: unknown hosts,
// missing credentials and heads that cannot be served; every request on a
// keep-alive connection is checked again.
#include "server/http_front.h"

#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/visitor_fixture.h"

namespace holvo::server {
namespace {

using namespace testing;

// One response with a Content-Length from a keep-alive connection; bytes
// read past it stay in `rest` for the next.
asio::awaitable<std::string> readResponse(conn::Conn& c, std::string& rest) {
  std::string got = std::move(rest);
  rest.clear();
  char chunk[4096];
  for (;;) {
    std::size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t at = got.find("Content-Length: ");
      std::size_t length = at == std::string::npos || at > end ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= end + 4 + length) {
        rest = got.substr(end + 4 + length);
        co_return got.substr(0, end + 4 + length);
      }
    }
    conn::IoResult r = co_await c.Read(asio::buffer(chunk));
    got.append(chunk, r.n);
    if (r.ec) co_return got;
  }
}

TEST(HttpFrontTest, HttpVisitorsAreRoutedByHost) {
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

TEST(HttpFrontTest, OversizedHeadIsRefused) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Settings settings = QuietSettings();
    settings.maxRequestHead = 1024;
    TestServer server = TestServer::Start(ex, settings);
    std::string got =
        co_await visit(server.HttpAddr(), get("demo.localhost", "X-Pad: " + std::string(2000, 'x') + "\r\n"));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431")) << got;
  });
}

// On a keep-alive connection every request is checked, not only the
// first: one without the tunnel's credentials, or naming another host,
// is answered by holvod and never reaches the service.
TEST(HttpFrontTest, EveryRequestOnAConnectionIsChecked) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server = TestServer::Start(ex);
    auto client = co_await TestClient::Connect(server);
    client->KeepAlive();
    msg::ReqTunnel guarded("api", "1", "http", "", "api", "user:pass", 0);
    msg::ReqTunnel open("web", "2", "http", "", "demo", "", 0);
    CO_ASSERT_TRUE((co_await client->Request(guarded, 1)).size() == 1);
    CO_ASSERT_TRUE((co_await client->Request(open, 1)).size() == 1);
    const std::string api = util::Sprintf("api.localhost:%d", server.HttpPort());
    const std::string demo = util::Sprintf("demo.localhost:%d", server.HttpPort());
    const std::string credentials = "Authorization: Basic dXNlcjpwYXNz\r\n";  // user:pass

    struct Case {
      const char* what;
      std::string second;
      std::string status;
    };
    const std::vector<Case> cases = {
        {"credentials again", get(api, credentials), "HTTP/1.1 200 OK"},
        {"no credentials", get(api), "HTTP/1.1 401 Unauthorized"},
        {"another tunnel's host", get(demo, credentials), "HTTP/1.1 421 Misdirected Request"},
    };
    std::size_t reached = 0;
    // Pipelined: the second request comes before the first is answered;
    // a refusal must still follow the first answer, not replace it.
    for (bool pipelined : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (pipelined ? ", pipelined" : ""));
      auto visitor = co_await conn::Dial(server.HttpAddr(), "visitor", nullptr);
      CO_ASSERT_TRUE(!visitor.err);
      co_await visitor.value->Write(asio::buffer(get(api, credentials) + (pipelined ? c.second : "")));
      std::string rest;
      std::string first = co_await readResponse(*visitor.value, rest);
      EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK")) << first;
      if (!pipelined) co_await visitor.value->Write(asio::buffer(c.second));
      std::string second = co_await readResponse(*visitor.value, rest);
      EXPECT_TRUE(second.starts_with(c.status)) << second;
      bool passes = c.status.ends_with("200 OK");
      reached += passes ? 2 : 1;
      if (!passes) EXPECT_TRUE(co_await ClosedByPeer(*visitor.value));
      visitor.value->Close();
      EXPECT_EQ(client->RequestLines().size(), reached);
    }
  });
}

// Heads that can never be served are answered with 400 where a byte of
// them came: bare line feeds, a request line without a version, a head
// that does not end in time.
TEST(HttpFrontTest, HeadsThatCannotBeServedAreAnswered) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Settings settings = QuietSettings();
    settings.visitorHeadTimeout = std::chrono::milliseconds(300);
    TestServer server = TestServer::Start(ex, settings);
    auto client = co_await TestClient::Connect(server);
    CO_ASSERT_TRUE((co_await client->Request(msg::ReqTunnel("web", "1", "http", "", "demo", "", 0), 1)).size() == 1);
    struct Case {
      std::string request;
      std::string answer;  // its start; empty: closed without a word
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\nHost: demo.localhost\n\n", "HTTP/1.1 400 Bad Request"},
        {"GET /\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: demo.localhost\r\nX-Slow: 1", "HTTP/1.1 400 Bad Request"},
        {"", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request);
      auto visitor = co_await conn::Dial(server.HttpAddr(), "visitor", nullptr);
      CO_ASSERT_TRUE(!visitor.err);
      if (!c.request.empty()) co_await visitor.value->Write(asio::buffer(c.request));
      // Read until the server closes: nothing more is sent.
      std::string got;
      char chunk[4096];
      for (;;) {
        conn::IoResult r = co_await visitor.value->Read(asio::buffer(chunk));
        got.append(chunk, r.n);
        if (r.ec) break;
      }
      EXPECT_TRUE(got.starts_with(c.answer)) << got;
      if (c.answer.empty()) EXPECT_EQ(got, "");
    }
  });
}

}  // namespace
}  // namespace holvo::server
