// holvod's metrics: what the hooks count as visitors, clients and proxy
// connections come and go, and the address that serves them.
#include "server/metrics.h"

#include <gtest/gtest.h>

#include "conn/address.h"
#include "server/context.h"
#include "server/metrics_server.h"
#include "server/server_fixture.h"

namespace holvo::server {
namespace {

using namespace testing;

// Opens a new connection for every call, so each request in these tests counts as a separate
// visitor or scrape. A failed dial marks the test as failed and gives "".
asio::awaitable<std::string> talk(std::string addr, std::string request) {
  auto c = co_await conn::Dial(addr, "scraper", nullptr);
  EXPECT_FALSE(c.err) << c.err.Message();
  if (c.err) co_return "";
  co_return co_await Converse(*c.value, request);
}

std::string get(const std::string& host, const std::string& extraHeaders = "") {
  return "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders + "\r\n";
}

// The value of the sample that begins the line, or "" when there is none.
std::string sample(const std::string& text, const std::string& series) {
  // The newline before the name ties the match to the start of a line, and the space after it
  // keeps a name from matching a longer one that begins the same way. A sample on the very first
  // line of the text would not be found.
  std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  // Skips the newline, the name and the space: for "\nholvod_proxy_spares 0" that is 19 + 2
  // characters, which lands on the "0". If no newline follows, substr simply runs to the end of
  // the text.
  at += series.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(MetricsTest, VisitorsClientsAndHandshakesAreCounted) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server = TestServer::Start(ex, QuietSettings(), {"good"});
    // The refused login matters to the totals: it is the one auth failure, and together with the
    // accepted login it makes two control handshakes.
    auto refused = co_await TestClient::Connect(server, "bad");
    CO_ASSERT_TRUE(!refused->authResp.Error.empty());
    auto client = co_await TestClient::Connect(server, "good");
    auto open = co_await client->Request(msg::ReqTunnel("a", "1", "http", "", "demo", "", 0), 1);
    auto guarded = co_await client->Request(msg::ReqTunnel("b", "2", "http", "", "api", "u:p", 0), 1);
    auto tcp = co_await client->Request(msg::ReqTunnel("c", "3", "tcp", "", "", "", 0), 1);
    CO_ASSERT_TRUE(open.size() == 1 && guarded.size() == 1 && tcp.size() == 1);
    const std::string demo = util::Sprintf("demo.localhost:%d", server.HttpPort());

    // Kept in a variable because its size is the expected count of incoming bytes.
    std::string request = get(demo);
    std::string answer = co_await talk(server.HttpAddr(), request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    // This and the next two requests are each refused for a different reason: an unknown host, a
    // tunnel that wants credentials, and a missing Host header.
    co_await talk(server.HttpAddr(), get("nowhere.localhost"));
    co_await talk(server.HttpAddr(), get(util::Sprintf("api.localhost:%d", server.HttpPort())));
    co_await talk(server.HttpAddr(), "GET / HTTP/1.1\r\n\r\n");

    const ServerContext& ctx = *server.server->Context();
    // Rendered straight from the server's own context, so that no metrics listener is needed and
    // no scrape adds to the traffic.
    std::string text = RenderMetrics(ctx.metrics, ctx.registry);
    SCOPED_TRACE(text);
    // Values are compared as text, and a missing series gives "", so the rows with "0" also demand
    // that a series is present before anything has been counted. The byte totals equal the one
    // served exchange: the three refused requests add nothing to them.
    const std::pair<std::string, std::string> expected[] = {
        {"holvod_clients_connected", "1"},
        {"holvod_tunnels{protocol=\"http\"}", "2"},
        {"holvod_tunnels{protocol=\"https\"}", "0"},
        {"holvod_tunnels{protocol=\"tcp\"}", "1"},
        {"holvod_visitors_served_total{protocol=\"http\"}", "1"},
        {"holvod_visitors_served_total{protocol=\"tcp\"}", "0"},
        {"holvod_visitors_refused_total{reason=\"no_tunnel\"}", "1"},
        {"holvod_visitors_refused_total{reason=\"unauthorized\"}", "1"},
        {"holvod_visitors_refused_total{reason=\"bad_request\"}", "1"},
        {"holvod_visitors_refused_total{reason=\"no_proxy\"}", "0"},
        {"holvod_visitor_bytes_total{direction=\"in\"}", std::to_string(request.size())},
        {"holvod_visitor_bytes_total{direction=\"out\"}", std::to_string(answer.size())},
        {"holvod_auth_failures_total", "1"},
        {"holvod_handshake_seconds_count{connection=\"control\"}", "2"},
        {"holvod_handshake_seconds_count{connection=\"proxy\"}", std::to_string(client->ProxiesServed())},
        {"holvod_first_byte_seconds_count{protocol=\"http\"}", "1"},
        // No spares were asked for ahead of need, so the visitor waited.
        {"holvod_proxy_spares", "0"},
        {"holvod_proxy_waits_total", "1"},
    };
    for (const auto& [series, value] : expected) EXPECT_EQ(sample(text, series), value) << series;
  });
}

TEST(MetricsTest, VisitorsWithoutAProxyAreRefused) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Settings settings = QuietSettings();
    // The visitor is held this long before the refusal, so a short wait keeps the test quick.
    settings.proxyWaitTimeout = std::chrono::milliseconds(50);
    TestServer server = TestServer::Start(ex, settings);
    auto client = co_await TestClient::Connect(server, "", "", false);
    co_await client->Send(msg::ReqTunnel("a", "1", "http", "", "demo", "", 0));
    std::string answer =
        co_await talk(server.HttpAddr(), get(util::Sprintf("demo.localhost:%d", server.HttpPort())));
    // An unknown host would get 404; 502 shows that the tunnel was found and only a proxy
    // connection was lacking.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502")) << answer;
    const ServerContext& ctx = *server.server->Context();
    std::string text = RenderMetrics(ctx.metrics, ctx.registry);
    EXPECT_EQ(sample(text, "holvod_visitors_refused_total{reason=\"no_proxy\"}"), "1") << text;
    // A visitor who got no proxy connection counts as refused and not as served as well.
    EXPECT_EQ(sample(text, "holvod_visitors_served_total{protocol=\"http\"}"), "0") << text;
  });
}

TEST(MetricsTest, AddressesOfTheMetricsServer) {
  struct Case {
    std::string addr;
    std::string endpoint;  // or a part of the error
  };
  // A bare port listens on loopback only, while a colon without a host means all addresses,
  // written [::]. 99999 is above 65535, the highest port there is, and its error repeats the
  // address as it was given.
  const Case cases[] = {
      {"9100", "127.0.0.1:9100"},    {"127.0.0.1:9100", "127.0.0.1:9100"},
      {"[::1]:9100", "[::1]:9100"},  {":9100", "[::]:9100"},
      {"9x", "metrics address 9x:"}, {"127.0.0.1:99999", "metrics address 127.0.0.1:99999: invalid port"},
  };
  for (const Case& c : cases) {
    auto r = ResolveMetricsAddress(c.addr);
    if (r.err) {
      EXPECT_NE(r.err.Message().find(c.endpoint), std::string::npos) << c.addr << ": " << r.err.Message();
    } else {
      EXPECT_EQ(conn::EndpointString(r.value), c.endpoint) << c.addr;
    }
  }
}

TEST(MetricsTest, TheServerAnswersScrapesOnly) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Port 0 takes any free port, so the real address has to be read back from Endpoint() before
    // anything can connect.
    auto listening = MetricsServer::Listen(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(!listening.err);
    auto metrics = listening.value;
    metrics->Serve([] { return std::string("m_total 1\n"); });
    const std::string addr = conn::EndpointString(metrics->Endpoint());

    std::string scrape = co_await talk(addr, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(scrape.starts_with("HTTP/1.1 200")) << scrape;
    EXPECT_NE(scrape.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << scrape;
    // The blank line that ends the head must be followed by exactly the text from the callback,
    // with nothing added before or after it.
    EXPECT_TRUE(scrape.ends_with("\r\n\r\nm_total 1\n")) << scrape;
    std::string other = co_await talk(addr, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(other.starts_with("HTTP/1.1 404")) << other;
    // The path is right and only the method is wrong, so the 405 cannot come from the check that
    // gives 404 above.
    std::string post = co_await talk(
        addr, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(post.starts_with("HTTP/1.1 405")) << post;
    EXPECT_EQ(post.find("m_total"), std::string::npos) << post;
    // Garbage ends the connection without an answer.
    EXPECT_EQ(co_await talk(addr, "\x01\x02 nonsense\r\n\r\n"), "");

    // The first server still holds this port, which is what makes the second Listen fail; this
    // step therefore has to come before Stop().
    auto taken = MetricsServer::Listen(ex, addr);
    CO_ASSERT_TRUE(taken.err);
    EXPECT_EQ(taken.err.Message(), "metrics: listen tcp " + addr + ": Address already in use");
    metrics->Stop();
  });
}

}  // namespace
}  // namespace holvo::server
