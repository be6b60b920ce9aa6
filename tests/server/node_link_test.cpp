// Visitors that arrive at a node which does not hold their tunnel are
// forwarded over a mutual-TLS link to the node that does, and served
// there as its own visitors. Two in-process nodes share the public ports
// on two loopback addresses, as the nodes of a cluster share them on
// their machines; who owns what is the owner's registry itself.
#include "server/node_link.h"

#include <gtest/gtest.h>

#include "mux/connect_headers.h"
#include "mux/session.h"
#include "mux/stream_conn.h"
#include "server/cluster_fixture.h"
#include "server/metrics.h"
#include "server/node_header.h"
#include "server/node_links.h"
#include "server/node_tls.h"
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

// A link to the node at addr, opened by hand as another node would: the
// version byte, then HTTP/2 as the opener.
asio::awaitable<std::shared_ptr<mux::Session>> openLink(std::string addr, const conn::TlsConfig& tls) {
  auto dialled = co_await conn::Dial(addr, "peer", &tls);
  if (dialled.err) co_return nullptr;
  const char version = static_cast<char>(kNodeLinkVersion);
  if ((co_await dialled.value->Write(asio::buffer(&version, 1))).ec) co_return nullptr;
  auto session = mux::Session::New(dialled.value, mux::Session::Role::kOpener);
  asio::co_spawn(session->GetExecutor(), session->Run(), asio::detached);
  co_return session;
}

// The answer to one forwarded visitor on link, or the stream's refusal.
asio::awaitable<std::string> forwardOn(mux::Session& link, const ForwardedVisitor& visitor) {
  auto stream = co_await link.Open(NodeStreamHeaders(visitor), std::chrono::seconds(5), visitor.alreadyRead);
  if (stream.err) co_return "refused: " + stream.err.Message();
  co_return co_await Converse(*stream.value, "");
}

// Writes all of bytes; sets *written as it goes.
asio::awaitable<void> writeAll(conn::ConnPtr c, std::shared_ptr<const std::string> bytes,
                               std::shared_ptr<std::size_t> written) {
  for (std::size_t at = 0; at < bytes->size();) {
    auto w = co_await c->Write(
        asio::buffer(bytes->data() + at, std::min<std::size_t>(64 << 10, bytes->size() - at)));
    at += w.n;
    *written = at;
    if (w.ec) co_return;
  }
}

// Writes size bytes to a tcp tunnel's visitor and reads them back.
asio::awaitable<bool> echoes(conn::ConnPtr visitor, std::size_t size, char fill) {
  auto sent = std::make_shared<const std::string>(size, fill);
  asio::co_spawn(visitor->GetExecutor(), writeAll(visitor, sent, std::make_shared<std::size_t>()),
                 asio::detached);
  std::string got;
  char chunk[16 * 1024];
  while (got.size() < size) {
    conn::IoResult r = co_await visitor->Read(asio::buffer(chunk));
    got.append(chunk, r.n);
    if (r.ec) break;
  }
  co_return got == *sent;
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
    const std::string node = conn::EndpointString(a.server->NodeEndpoint());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto tls = conn::NewClientTlsConfig(c.tls, "127.0.0.1");
      CO_ASSERT_TRUE(!tls.err);
      auto link = co_await openLink(node, tls.value);
      std::string got = "no link";
      if (link) got = co_await forwardOn(*link, {"http", web[0].Url, "192.0.2.1:1", get("demo.localhost")});
      EXPECT_EQ(got.starts_with("HTTP/1.1 200 OK"), c.served) << got;
      if (c.served) EXPECT_NE(got.find(" 192.0.2.1:1 "), std::string::npos) << got;
      if (link) link->Close();
    }
  });
}

// Settings with one link per node: what shares a link is then certain.
Settings oneLinkPerNode() {
  Settings settings = QuietSettings();
  settings.nodeLinksPerPeer = 1;
  return settings;
}

TEST(NodeLinkTest, ManyVisitorsAtOnceShareOneLink) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClusterFiles files;
    TestServer a = StartNode(ex, files, "127.0.0.1", nullptr);
    TestServer b = StartNode(ex, files, "127.0.0.2", ownedBy(a), a.server.get(), {}, oneLinkPerNode());
    auto client = co_await TestClient::Connect(a);
    auto web = co_await client->Request(msg::ReqTunnel("web", "1", "http", "", "demo", "", 0), 1);
    CO_ASSERT_TRUE(web.size() == 1);
    const std::string demo = util::Sprintf("demo.localhost:%d", a.HttpPort());
    const std::string bHttp = conn::EndpointString(b.server->HttpEndpoint());

    constexpr int kVisitors = 40;
    int served = 0, left = kVisitors;
    asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
    for (int i = 0; i < kVisitors; ++i) {
      asio::co_spawn(ex, visit(bHttp, get(demo)), [&](std::exception_ptr, std::string got) {
        served += got.starts_with("HTTP/1.1 200 OK") && got.find("http://" + demo + " ") != std::string::npos;
        if (--left == 0) allDone.cancel();
      });
    }
    co_await allDone.async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(served, kVisitors);
    EXPECT_EQ(b.server->Context()->nodeLinks->LinkCount(conn::EndpointString(a.server->NodeEndpoint())), 1u);
  });
}

// Each visitor's stream has a window of its own: one whose visitor reads
// nothing stops at its window, and the others on the link go on.
TEST(NodeLinkTest, AVisitorThatStopsReadingStallsOnlyItsOwnStream) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClusterFiles files;
    Settings settings = QuietSettings();
    settings.nodeLinkStreamWindow = 64 << 10;
    TestServer a = StartNode(ex, files, "127.0.0.1", nullptr, nullptr, {}, settings);
    auto client = co_await TestClient::Connect(a);
    auto echo = co_await client->Request(msg::ReqTunnel("echo", "1", "tcp", "", "", "", 0), 1);
    CO_ASSERT_TRUE(echo.size() == 1);
    auto tls = conn::NewClientTlsConfig({.rootCerts = {files.ca.CertPem()},
                                         .clientCertFile = files.config.certFile,
                                         .clientKeyFile = files.config.keyFile},
                                        "127.0.0.1");
    CO_ASSERT_TRUE(!tls.err);
    auto link = co_await openLink(conn::EndpointString(a.server->NodeEndpoint()), tls.value);
    CO_ASSERT_TRUE(link != nullptr);
    const ForwardedVisitor visitor{"tcp", echo[0].Url, "192.0.2.1:1", ""};
    auto stalled = co_await link->Open(NodeStreamHeaders(visitor), std::chrono::seconds(5));
    auto moving = co_await link->Open(NodeStreamHeaders(visitor), std::chrono::seconds(5));
    CO_ASSERT_TRUE(!stalled.err && !moving.err);
    // Far more than the stalled stream's windows and buffers hold: its
    // writes stop, unread echoes pile up at its window and no further.
    constexpr std::size_t kUnread = 64 << 20;
    auto written = std::make_shared<std::size_t>(0);
    asio::co_spawn(ex, writeAll(stalled.value, std::make_shared<const std::string>(kUnread, 's'), written),
                   asio::detached);
    EXPECT_TRUE(co_await echoes(moving.value, 4 << 20, 'm'));
    EXPECT_LT(*written, kUnread);
    // What was held back comes whole once it is read.
    std::string back;
    char chunk[64 << 10];
    while (back.size() < (1 << 20)) {
      auto r = co_await stalled.value->Read(asio::buffer(chunk));
      back.append(chunk, r.n);
      if (r.ec) break;
    }
    EXPECT_EQ(back.find_first_not_of('s'), std::string::npos);
    EXPECT_GE(back.size(), std::size_t{1} << 20);
    link->Close();
  });
}

TEST(NodeLinkTest, ALinkThatDiesResetsItsVisitorsAndTheNextVisitorGetsANewLink) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ClusterFiles files;
    TestServer a = StartNode(ex, files, "127.0.0.1", nullptr);
    TestServer b = StartNode(ex, files, "127.0.0.2", ownedBy(a), a.server.get(), {}, oneLinkPerNode());
    auto client = co_await TestClient::Connect(a);
    client->KeepAlive();
    auto web = co_await client->Request(msg::ReqTunnel("web", "1", "http", "", "demo", "", 0), 1);
    CO_ASSERT_TRUE(web.size() == 1);
    const std::string demo = util::Sprintf("demo.localhost:%d", a.HttpPort());
    const std::string bHttp = conn::EndpointString(b.server->HttpEndpoint());
    const std::string aNode = conn::EndpointString(a.server->NodeEndpoint());

    // The client keeps its visitors' connections open: an answer is read
    // up to its body's request line.
    auto answered = [&]() -> asio::awaitable<conn::ConnPtr> {
      auto visitor = co_await conn::Dial(bHttp, "visitor", nullptr);
      if (visitor.err) co_return nullptr;
      co_await visitor.value->Write(asio::buffer(get(demo)));
      std::string answer;
      char chunk[4096];
      while (answer.find(" GET /x HTTP/1.1") == std::string::npos) {
        auto r = co_await visitor.value->Read(asio::buffer(chunk));
        answer.append(chunk, r.n);
        if (r.ec) co_return nullptr;
      }
      co_return answer.starts_with("HTTP/1.1 200 OK") ? visitor.value : nullptr;
    };
    conn::ConnPtr first = co_await answered();
    CO_ASSERT_TRUE(first != nullptr);
    CO_ASSERT_TRUE(b.server->Context()->nodeLinks->LinkCount(aNode) == 1);
    // The link goes, mid-visit: the visitor's connection goes with it.
    b.server->Context()->nodeLinks->CloseLinksUnless([](std::string_view) { return false; });
    EXPECT_TRUE(co_await ClosedByPeer(*first));
    conn::ConnPtr next = co_await answered();
    EXPECT_TRUE(next != nullptr);
    EXPECT_EQ(b.server->Context()->nodeLinks->LinkCount(aNode), 1u);
    if (next) next->Close();
  });
}

// A node that takes the link and then says nothing (dead, or cut off
// without a word) is found out by the pings, long before any answer's
// bound: its visitors get the 502 page.
TEST(NodeLinkTest, ANodeThatFallsSilentLosesItsLinkToThePings) {
  test::RunAsync(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        ClusterFiles files;
        auto nodeTls = LoadNodeTls(files.config);
        CO_ASSERT_TRUE(!nodeTls.err);
        asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
        std::string silentAddr = conn::EndpointString(silent.local_endpoint());
        std::vector<conn::ConnPtr> taken;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              for (;;) {
                auto [ec, socket] = co_await silent.async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                conn::ConnPtr c = conn::NewServerConn(std::move(socket), "silent", nodeTls.value.server);
                taken.push_back(c);
                // Reads (which ends the handshake) and never answers.
                asio::co_spawn(
                    ex,
                    [c]() -> asio::awaitable<void> {
                      char sink[4096];
                      while (!(co_await c->Read(asio::buffer(sink))).ec) {
                      }
                    },
                    asio::detached);
              }
            },
            asio::detached);
        Settings settings = QuietSettings();
        settings.nodeLinkPingInterval = std::chrono::milliseconds(50);
        settings.nodeLinkPingTimeout = std::chrono::milliseconds(200);
        settings.nodeDialTimeout = std::chrono::seconds(60);  // far past the test's own bound
        TestServer b = StartNode(
            ex, files, "127.0.0.1", [&](std::string_view) { return silentAddr; }, nullptr, {}, settings);
        std::string got = co_await visit(b.HttpAddr(), get("demo.localhost"));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 502")) << got;
        silent.close();
        for (auto& c : taken) c->Close();
      },
      {.limit = std::chrono::seconds(20)});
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
        // Only the owner's HTTP/2 settings come, then the close.
        std::string got = co_await Converse(*link.value, "");
        EXPECT_LT(got.size(), 64u);
      },
      {.limit = std::chrono::seconds(5)});
}

TEST(NodeHeaderTest, StreamHeadersRoundTripAndAreRefusedOverTheirBounds) {
  const ForwardedVisitor sent{"https", "https://demo.example.com", "[2001:db8::1]:5",
                              std::string("GET /\0\r\n", 8)};
  const mux::Headers good = NodeStreamHeaders(sent);
  auto with = [&](const char* name, std::string value) {
    mux::Headers h = good;
    h[name] = std::move(value);
    return h;
  };
  struct Case {
    mux::Headers headers;
    std::size_t maxRead;
    std::string error;  // empty: read back as sent
  };
  const std::vector<Case> cases = {
      {good, 4096, ""},
      {good, sent.alreadyRead.size() - 1, "A forwarded head of 8 bytes: at most 7"},
      // Announced, never sent: refused before anything is held for it.
      {with(kAlreadyReadHeader, "4294967296"), 4096, "A forwarded head of 4294967296 bytes"},
      {with(kAlreadyReadHeader, "8x"), 4096, "A forwarded head of length \"8x\""},
      {with(kAlreadyReadHeader, ""), 4096, "A forwarded head of length"},
      {with(kProtocolHeader, "ftp"), 4096, "protocol \"ftp\""},
      {with(mux::kUrlHeader, ""), 4096, "without a tunnel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = ParseNodeStreamHeaders(c.headers, c.maxRead);
    if (c.error.empty()) {
      EXPECT_FALSE(got.err) << got.err.Message();
      EXPECT_EQ(got.value.visitor.protocol, sent.protocol);
      EXPECT_EQ(got.value.visitor.url, sent.url);
      EXPECT_EQ(got.value.visitor.visitorAddr, sent.visitorAddr);
      EXPECT_EQ(got.value.alreadyRead, sent.alreadyRead.size());
    } else {
      EXPECT_NE(got.err.Message().find(c.error), std::string::npos) << got.err.Message();
    }
  }
}

TEST(NodeHeaderTest, WhatWasReadComesWholeOrIsAnError) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    for (std::size_t sent : {std::size_t{0}, std::size_t{40'000}, std::size_t{39'999}}) {
      SCOPED_TRACE(sent);
      auto [reader, writer] = test::NewMemConnPair(ex, {.maxReadChunk = 1000});
      co_await writer->Write(asio::buffer(std::string(sent, 'h')));
      writer->Close();
      std::string into = "stale";
      util::Error err = co_await ReadAlreadyRead(*reader, sent == 39'999 ? 40'000 : sent, into);
      if (sent == 39'999) {
        EXPECT_NE(err.Message().find("unexpected EOF"), std::string::npos) << err.Message();
      } else {
        EXPECT_FALSE(err) << err.Message();
        EXPECT_EQ(into, std::string(sent, 'h'));
      }
    }
  });
}

}  // namespace
}  // namespace holvo::server
