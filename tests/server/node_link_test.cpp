// Visitors that arrive at a node which does not hold their tunnel are
// forwarded over a mutual-TLS link to the node that does, and served
// there as its own visitors. Two in-process nodes share the public ports
// on two loopback addresses, as the nodes of a cluster share them on
// their machines; who owns what is the owner's registry itself.
#include "server/node_link.h"

#include <gtest/gtest.h>

#include "server/cluster_fixture.h"
#include "server/metrics.h"
#include "server/node_header.h"
#include "support/mem_conn.h"

namespace holvo::server {
namespace {

using namespace testing;

// The owner of what a's registry holds is a.
std::function<std::string(std::string_view)> ownedBy(const TestServer& a) {
  return [&a](std::string_view url) {
    if (!a.server->Context()->registry.Lookup(url)) return std::string();
    return conn::EndpointString(a.server->NodeEndpoint());
  };
}

asio::awaitable<std::string> visit(std::string addr, std::string request,
                                   const conn::TlsConfig* tls = nullptr) {
  auto visitor = co_await conn::Dial(addr, "visitor", tls);
  EXPECT_FALSE(visitor.err) << visitor.err.Message();
  if (visitor.err) co_return "";
  std::string sent = util::Sprintf(" %s ", conn::EndpointString(visitor.value->LocalAddr()));
  std::string answer = co_await Converse(*visitor.value, request);
  // Where the visitor was seen: its own address, wherever it was forwarded.
  if (answer.starts_with("HTTP/1.1 200") && answer.find(sent) == std::string::npos) {
    ADD_FAILURE() << "not from " << sent << ": " << answer;
  }
  co_return answer;
}

std::string get(const std::string& host, const std::string& extraHeaders = "") {
  return "GET /x HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders + "\r\n";
}

TEST(NodeLinkTest, VisitorsOfAnotherNodesTunnelAreServedByItsOwner) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClusterFiles files;
    TestServer a = StartNode(ex, files, "127.0.0.1", nullptr);
    TestServer b = StartNode(ex, files, "127.0.0.2", ownedBy(a), a.server.get());
    auto client = co_await TestClient::Connect(a);
    auto web = co_await client->Request(msg::ReqTunnel("web", "1", "http+https", "", "demo", "", 0), 2);
    auto api = co_await client->Request(msg::ReqTunnel("api", "2", "http", "", "api", "user:pw", 0), 1);
    CO_ASSERT_TRUE(web.size() == 2 && api.size() == 1);
    const std::string demo = util::Sprintf("demo.localhost:%d", a.HttpPort());
    const std::string apiHost = util::Sprintf("api.localhost:%d", a.HttpPort());

    struct Case {
      std::string request;
      std::string status;
      std::string text;  // a part of the answer
    };
    const std::vector<Case> cases = {
        {get(demo), "200 OK", "http://" + demo + " "},
        // The owner checks the credentials, not the forwarding node.
        {get(apiHost), "401 Unauthorized", "WWW-Authenticate"},
        {get(apiHost, "Authorization: Basic dXNlcjpwdw==\r\n"), "200 OK", "http://" + apiHost},  // user:pw
        {get("nowhere.localhost"), "404 Not Found", "Tunnel nowhere.localhost not found"},
    };
    const std::string bHttp = conn::EndpointString(b.server->HttpEndpoint());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.request);
      std::string got = co_await visit(bHttp, c.request);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << got;
      EXPECT_NE(got.find(c.text), std::string::npos) << got;
    }

    // https: the forwarding node ends the visitor's TLS; the link carries
    // the requests under its own.
    auto visitorTls = conn::NewClientTlsConfig({.rootCerts = {TestAuthority().CertPem()}}, "demo.localhost");
    std::string secure =
        co_await visit(conn::EndpointString(b.server->HttpsEndpoint()),
                       get(util::Sprintf("demo.localhost:%d", a.HttpsPort())), &visitorTls.value);
    EXPECT_TRUE(secure.starts_with("HTTP/1.1 200 OK")) << secure;
    EXPECT_NE(secure.find(web[1].Url + " "), std::string::npos) << secure;
    // B counts what it passed on (the 404 it answered itself); A counts them
    // as its own.
    const ServerContext& bCtx = *b.server->Context();
    std::string bMetrics = RenderMetrics(bCtx.metrics, bCtx.registry);
    EXPECT_NE(bMetrics.find("holvod_visitors_forwarded_total{protocol=\"http\"} 3\n"), std::string::npos)
        << bMetrics;
    EXPECT_NE(bMetrics.find("holvod_visitors_forwarded_total{protocol=\"https\"} 1\n"), std::string::npos)
        << bMetrics;
    const ServerContext& aCtx = *a.server->Context();
    std::string aMetrics = RenderMetrics(aCtx.metrics, aCtx.registry);
    EXPECT_NE(aMetrics.find("holvod_visitors_served_total{protocol=\"http\"} 2\n"), std::string::npos)
        << aMetrics;
    // A's own visitors are served as before.
    std::string direct = co_await visit(a.HttpAddr(), get(demo));
    EXPECT_TRUE(direct.starts_with("HTTP/1.1 200 OK")) << direct;
  });
}

TEST(NodeLinkTest, AForwardedVisitorIsNeverForwardedAgain) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClusterFiles files;
    // Each node takes the other for the owner of everything: a visitor
    // that went round would never be answered.
    std::string aNode, bNode;
    TestServer a = StartNode(ex, files, "127.0.0.1", [&](std::string_view) { return bNode; });
    TestServer b = StartNode(
        ex, files, "127.0.0.2", [&](std::string_view) { return aNode; }, a.server.get());
    aNode = conn::EndpointString(a.server->NodeEndpoint());
    bNode = conn::EndpointString(b.server->NodeEndpoint());
    std::string got = co_await visit(conn::EndpointString(b.server->HttpEndpoint()), get("lost.localhost"));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found")) << got;
  });
}

TEST(NodeLinkTest, AnOwnerThatCannotBeReachedIsA502) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClusterFiles files;
    asio::ip::tcp::acceptor closed(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::string nowhere = conn::EndpointString(closed.local_endpoint());
    closed.close();
    TestServer b = StartNode(ex, files, "127.0.0.1", [&](std::string_view) { return nowhere; });
    std::string got = co_await visit(b.HttpAddr(), get("demo.localhost"));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 502")) << got;
  });
}

// Anyone who reaches the node port and lacks the cluster's certificate is
// refused before a visitor's header is read.
TEST(NodeLinkTest, APeerWithoutAClusterCertificateIsRefused) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClusterFiles files;
    TestServer a = StartNode(ex, files, "127.0.0.1", nullptr);
    auto client = co_await TestClient::Connect(a);
    auto web = co_await client->Request(msg::ReqTunnel("web", "1", "http", "", "demo", "", 0), 1);
    CO_ASSERT_TRUE(web.size() == 1);

    test::TestCa stranger("another CA");
    test::TempDir dir;
    auto foreign = stranger.Issue({.ipAddresses = {"127.0.0.1"}, .nodeAuth = true});
    auto member = files.ca.Issue({.ipAddresses = {"127.0.0.1"}, .nodeAuth = true});
    struct Case {
      std::string name;
      conn::ClientTlsOptions tls;
      bool served;
    };
    const std::vector<Case> cases = {
        {"no certificate", {.rootCerts = {files.ca.CertPem()}}, false},
        {"another CA's",
         {.rootCerts = {files.ca.CertPem()},
          .clientCertFile = dir.Write("f.crt", foreign.cert),
          .clientKeyFile = dir.Write("f.key", foreign.key)},
         false},
        {"the cluster's",
         {.rootCerts = {files.ca.CertPem()},
          .clientCertFile = dir.Write("m.crt", member.cert),
          .clientKeyFile = dir.Write("m.key", member.key)},
         true},
    };
    const std::string link = conn::EndpointString(a.server->NodeEndpoint());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto tls = conn::NewClientTlsConfig(c.tls, "127.0.0.1");
      CO_ASSERT_TRUE(!tls.err);
      auto dialled = co_await conn::Dial(link, "peer", &tls.value);
      CO_ASSERT_TRUE(!dialled.err);
      std::string version(1, static_cast<char>(kNodeLinkVersion));
      std::string header = EncodeNodeHeader({"http", web[0].Url, "192.0.2.1:1", get("demo.localhost")});
      std::string got = co_await Converse(*dialled.value, version + header);
      EXPECT_EQ(got.starts_with("HTTP/1.1 200 OK"), c.served) << got;
      if (c.served) EXPECT_NE(got.find(" 192.0.2.1:1 "), std::string::npos) << got;
    }
  });
}

// A link that brings no visitor is closed after the idle bound: links are
// opened ahead of need, but a peer cannot hold one open for ever.
TEST(NodeLinkTest, ALinkThatBringsNoVisitorIsClosed) {
  test::RunAsync(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        ClusterFiles files;
        Settings settings = QuietSettings();
        settings.nodeLinkIdleTimeout = std::chrono::milliseconds(100);
        TestServer a = StartNode(ex, files, "127.0.0.1", nullptr, nullptr, {}, settings);
        test::TempDir dir;
        auto member = files.ca.Issue({.ipAddresses = {"127.0.0.1"}, .nodeAuth = true});
        auto tls = conn::NewClientTlsConfig({.rootCerts = {files.ca.CertPem()},
                                             .clientCertFile = dir.Write("m.crt", member.cert),
                                             .clientKeyFile = dir.Write("m.key", member.key)},
                                            "127.0.0.1");
        CO_ASSERT_TRUE(!tls.err);
        auto link = co_await conn::Dial(conn::EndpointString(a.server->NodeEndpoint()), "peer", &tls.value);
        CO_ASSERT_TRUE(!link.err);
        const char version = static_cast<char>(kNodeLinkVersion);
        co_await link.value->Write(asio::buffer(&version, 1));
        EXPECT_TRUE(co_await ClosedByPeer(*link.value));
      },
      {.limit = std::chrono::seconds(5)});
}

TEST(NodeHeaderTest, RoundTripsAndRefusesLengthsOverItsBounds) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const ForwardedVisitor sent{"https", "https://demo.example.com", "[2001:db8::1]:5",
                                std::string("GET /\0\r\n", 8)};
    struct Case {
      std::string bytes;
      std::size_t maxFields, maxRead;
      std::string error;  // empty: read back as sent
    };
    std::string encoded = EncodeNodeHeader(sent);
    std::string fields = encoded.substr(4, encoded.size() - 4 - 4 - sent.alreadyRead.size());
    auto field = [](const std::string& text) {
      std::string out(4, '\0');
      for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((text.size() >> (24 - 8 * i)) & 0xff);
      return out + text;
    };
    const std::vector<Case> cases = {
        {encoded, 4096, 4096, ""},
        {encoded, fields.size() - 1, 4096, "A node header of"},
        {encoded, 4096, sent.alreadyRead.size() - 1, "A forwarded head of"},
        // Announced, never sent: refused before anything is held for it.
        {std::string("\x7f\xff\xff\xff", 4), 4096, 4096, "A node header of 2147483647 bytes"},
        {field("[1]") + field(""), 4096, 4096, "not a JSON object"},
        {field(R"({"Protocol":"ftp"})") + field(""), 4096, 4096, "protocol \"ftp\""},
        {encoded.substr(0, encoded.size() - 1), 4096, 4096, "unexpected EOF"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error);
      auto [reader, writer] = test::NewMemConnPair(ex, {.maxReadChunk = 3});
      co_await writer->Write(asio::buffer(c.bytes));
      writer->Close();
      auto got = co_await ReadNodeHeader(*reader, c.maxFields, c.maxRead);
      if (c.error.empty()) {
        EXPECT_FALSE(got.err) << got.err.Message();
        EXPECT_EQ(got.value.protocol, sent.protocol);
        EXPECT_EQ(got.value.url, sent.url);
        EXPECT_EQ(got.value.visitorAddr, sent.visitorAddr);
        EXPECT_EQ(got.value.alreadyRead, sent.alreadyRead);
      } else {
        EXPECT_NE(got.err.Message().find(c.error), std::string::npos) << got.err.Message();
      }
    }
  });
}

}  // namespace
}  // namespace holvo::server
