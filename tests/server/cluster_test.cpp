// holvod nodes that share their clients and names through a real etcd:
// a visitor of any node reaches the client wherever it is attached, a
// client that moves to another node keeps its names, nobody else can take
// them meanwhile, and a node that loses etcd refuses new tunnels while it
// goes on serving the ones it holds.
#include "server/cluster_node.h"

#include <gtest/gtest.h>

#include "server/cluster_fixture.h"
#include "support/etcd_process.h"

namespace holvo::server {
namespace {

using namespace testing;

asio::awaitable<std::string> visit(std::string addr, std::string host) {
  auto visitor = co_await conn::Dial(addr, "visitor", nullptr);
  if (visitor.err) co_return visitor.err.Message();
  co_return co_await Converse(*visitor.value, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

// The other nodes learn of a claim through their watch: a visitor that
// comes first is answered 404. Visits until one is served, for a while.
asio::awaitable<std::string> visitUntilServed(std::string addr, std::string host) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::string got;
  for (int attempt = 0; attempt < 100; ++attempt) {
    got = co_await visit(addr, host);
    if (got.starts_with("HTTP/1.1 200")) break;
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(kUseTuple);
  }
  co_return got;
}

// Another node listens on a tcp tunnel's port once it has read the
// directory: connects until it does, for a while; then echoes through.
asio::awaitable<std::string> echoThrough(std::string addr, std::string payload) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto visitor = co_await conn::Dial(addr, "visitor", nullptr);
    if (!visitor.err) {
      co_await visitor.value->Write(asio::buffer(payload));
      std::string echoed(payload.size(), '\0');
      std::size_t got = 0;
      while (got < echoed.size()) {
        conn::IoResult r =
            co_await visitor.value->Read(asio::buffer(echoed.data() + got, echoed.size() - got));
        got += r.n;
        if (r.ec) break;
      }
      co_return echoed.substr(0, got);
    }
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(kUseTuple);
  }
  co_return "";
}

// Waits for what another node hears from the directory, at most limit;
// whether it came.
asio::awaitable<bool> until(std::function<bool()> done,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return test::Eventually(std::move(done), limit);
}

// Whether a connection to addr is refused, once its listener has closed.
asio::awaitable<bool> refusedOnceClosed(std::string addr) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto visitor = co_await conn::Dial(addr, "visitor", nullptr);
    if (visitor.err) co_return true;
    visitor.value->Close();
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(kUseTuple);
  }
  co_return false;
}

std::uint16_t portOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

struct ClusterTest : ::testing::Test {
  void SetUp() override { ASSERT_FALSE(etcd.Start()) << "etcd did not start"; }
  test::EtcdProcess etcd;
  ClusterFiles files;

  TestServer node(asio::any_io_executor ex, std::string host, const TestServer* portsOf = nullptr) {
    return StartNode(ex, files, host, nullptr, portsOf ? portsOf->server.get() : nullptr, etcd.Endpoint());
  }
  static asio::awaitable<bool> join(const TestServer& s) {
    util::Error joined = co_await s.server->JoinCluster();
    EXPECT_FALSE(joined) << joined.Message();
    co_return !joined;
  }
};

TEST_F(ClusterTest, AnyNodesVisitorsReachTheClientAndNobodyElseTakesItsName) {
  test::RunAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer a = node(ex, "127.0.0.1");
    TestServer b = node(ex, "127.0.0.2", &a);
    CO_ASSERT_TRUE(co_await join(a) && co_await join(b));
    auto client = co_await TestClient::Connect(a);
    auto web = co_await client->Request(msg::ReqTunnel("web", "1", "http", "", "demo", "", 0), 1);
    CO_ASSERT_TRUE(web.size() == 1 && web[0].Error.empty());
    const std::string demo = util::Sprintf("demo.localhost:%d", a.HttpPort());

    std::string got = co_await visitUntilServed(conn::EndpointString(b.server->HttpEndpoint()), demo);
    EXPECT_NE(got.find(web[0].Url + " 127.0.0.1:"), std::string::npos) << got;

    auto tcp = co_await client->Request(msg::ReqTunnel("echo", "2", "tcp", "", "", "", 0), 1);
    CO_ASSERT_TRUE(tcp.size() == 1 && tcp[0].Error.empty());
    std::string port = tcp[0].Url.substr(tcp[0].Url.rfind(':') + 1);
    std::string payload(300 * 1024, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 13 + i / 509);
    EXPECT_TRUE(co_await echoThrough("127.0.0.2:" + port, payload) == payload);

    auto rival = co_await TestClient::Connect(b);
    auto taken = co_await rival->Request(msg::ReqTunnel("web", "1", "http", "", "demo", "", 0), 1);
    CO_ASSERT_TRUE(taken.size() == 1);
    EXPECT_EQ(taken[0].Url, "");
    EXPECT_NE(taken[0].Error.find("is already registered"), std::string::npos) << taken[0].Error;
    // Nor its port, and the node it asked goes on listening there for the holder.
    auto takenPort =
        co_await rival->Request(msg::ReqTunnel("echo", "2", "tcp", "", "", "", portOf(tcp[0].Url)), 1);
    CO_ASSERT_TRUE(takenPort.size() == 1);
    EXPECT_NE(takenPort[0].Error.find("is already registered"), std::string::npos) << takenPort[0].Error;
    EXPECT_EQ(co_await echoThrough("127.0.0.2:" + port, "still"), "still");
    a.server->Stop();
    b.server->Stop();
    co_await a.server->LeaveCluster();
    co_await b.server->LeaveCluster();
  });
}

// A node that left the cluster owns nothing any more: the links to it
// close without waiting for a visitor to find them useless.
TEST_F(ClusterTest, LinksToANodeThatLeftTheClusterAreClosed) {
  test::RunAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer a = node(ex, "127.0.0.1");
    TestServer b = node(ex, "127.0.0.2", &a);
    CO_ASSERT_TRUE(co_await join(a) && co_await join(b));
    auto client = co_await TestClient::Connect(a);
    auto web = co_await client->Request(msg::ReqTunnel("web", "1", "http", "", "demo", "", 0), 1);
    CO_ASSERT_TRUE(web.size() == 1 && web[0].Error.empty());
    std::string got = co_await visitUntilServed(conn::EndpointString(b.server->HttpEndpoint()),
                                                util::Sprintf("demo.localhost:%d", a.HttpPort()));
    CO_ASSERT_TRUE(got.starts_with("HTTP/1.1 200"));
    const NodeLinks& links = *b.server->Context()->nodeLinks;
    const std::string aNode = conn::EndpointString(a.server->NodeEndpoint());
    CO_ASSERT_TRUE(links.LinkCount(aNode) == 1);

    co_await a.server->LeaveCluster();  // a still listens for links
    EXPECT_TRUE(co_await until([&] { return links.LinkCount(aNode) == 0; }));
    a.server->Stop();
    b.server->Stop();
    co_await b.server->LeaveCluster();
  });
}

// Names it chose and names picked for it (a random subdomain, a random
// port) alike: the node it moves to gives them back.
TEST_F(ClusterTest, AClientThatMovesToAnotherNodeKeepsItsNames) {
  test::RunAsync([this](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer a = node(ex, "127.0.0.1");
    TestServer b = node(ex, "127.0.0.2", &a);
    CO_ASSERT_TRUE(co_await join(a) && co_await join(b));
    const std::vector<msg::ReqTunnel> asked = {
        msg::ReqTunnel("web", "1", "http", "", "demo", "", 0),
        msg::ReqTunnel("random", "2", "http+https", "", "", "", 0),
        msg::ReqTunnel("echo", "3", "tcp", "", "", "", 0),
    };
    auto first = co_await TestClient::Connect(a);
    std::vector<std::string> urls;
    for (const auto& req : asked) {
      auto got = co_await first->Request(req, req.Protocol == "http+https" ? 2 : 1);
      for (const auto& t : got) {
        EXPECT_TRUE(t.Error.empty()) << t.Error;
        urls.push_back(t.Url);
      }
    }
    CO_ASSERT_TRUE(urls.size() == 4);
    first->Close();

    auto again = co_await TestClient::Connect(b, "", first->authResp.ClientId);
    EXPECT_EQ(again->authResp.ClientId, first->authResp.ClientId);
    std::vector<std::string> back;
    for (msg::ReqTunnel req : asked) {
      req.ReqId += "-again";
      for (const auto& t : co_await again->Request(req, req.Protocol == "http+https" ? 2 : 1))
        back.push_back(t.Url.empty() ? t.Error : t.Url);
    }
    EXPECT_EQ(back, urls);
    // The node it left forwards its visitors to the node it moved to.
    std::string got =
        co_await visitUntilServed(a.HttpAddr(), util::Sprintf("demo.localhost:%d", a.HttpPort()));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_EQ(co_await echoThrough(util::Sprintf("127.0.0.1:%d", portOf(urls[3])), "moved"), "moved");
    EXPECT_GT(again->ProxiesServed(), 0);
    a.server->Stop();
    b.server->Stop();
    co_await a.server->LeaveCluster();
    co_await b.server->LeaveCluster();
  });
}

// Another node listens on a tcp tunnel's port from when it hears of the
// tunnel, and stops when the tunnel goes or its node leaves the cluster:
// as the directory's change feed tells it, not at a round of reading.
TEST_F(ClusterTest, TcpPortsOpenAndCloseOnOtherNodesAsTheDirectoryChanges) {
  test::RunAsync(
      [this](asio::any_io_executor ex) -> asio::awaitable<void> {
        Settings settings = QuietSettings();
        settings.reconnectGrace = std::chrono::seconds(1);
        settings.sweepInterval = std::chrono::milliseconds(50);
        TestServer a = StartNode(ex, files, "127.0.0.1", nullptr, nullptr, etcd.Endpoint(), settings);
        TestServer b = StartNode(ex, files, "127.0.0.2", nullptr, a.server.get(), etcd.Endpoint(), settings);
        CO_ASSERT_TRUE(co_await join(a) && co_await join(b));
        TcpMirror& mirror = *b.server->Context()->tcpMirror;
        const std::string payload = "through the other node";

        // The tunnel goes: its client left and did not come back in time.
        auto leaving = co_await TestClient::Connect(a);
        auto gone = co_await leaving->Request(msg::ReqTunnel("gone", "1", "tcp", "", "", "", 0), 1);
        CO_ASSERT_TRUE(gone.size() == 1 && gone[0].Error.empty());
        std::uint16_t gonePort = portOf(gone[0].Url);
        EXPECT_TRUE(co_await until([&] { return mirror.Listens(gonePort); }));
        EXPECT_EQ(co_await echoThrough(util::Sprintf("127.0.0.2:%d", gonePort), payload), payload);
        leaving->Close();
        EXPECT_TRUE(co_await until([&] { return !mirror.Listens(gonePort); }));
        EXPECT_TRUE(co_await refusedOnceClosed(util::Sprintf("127.0.0.2:%d", gonePort)));

        // Its node goes: nobody serves the tunnel until its client is back.
        auto staying = co_await TestClient::Connect(a);
        auto held = co_await staying->Request(msg::ReqTunnel("held", "2", "tcp", "", "", "", 0), 1);
        CO_ASSERT_TRUE(held.size() == 1 && held[0].Error.empty());
        std::uint16_t heldPort = portOf(held[0].Url);
        EXPECT_TRUE(co_await until([&] { return mirror.Listens(heldPort); }));
        a.server->Stop();
        co_await a.server->LeaveCluster();
        EXPECT_TRUE(co_await until([&] { return !mirror.Listens(heldPort); }));
        EXPECT_TRUE(co_await refusedOnceClosed(util::Sprintf("127.0.0.2:%d", heldPort)));
        b.server->Stop();
        co_await b.server->LeaveCluster();
      },
      {.limit = std::chrono::seconds(30)});
}

// A name the client does not ask for again within the grace after it
// reconnected is let go in the whole cluster, not only on its node.
TEST_F(ClusterTest, ANameLetGoAfterTheGraceIsFreeOnEveryNode) {
  test::RunAsync(
      [this](asio::any_io_executor ex) -> asio::awaitable<void> {
        Settings settings = QuietSettings();
        settings.reconnectGrace = std::chrono::seconds(1);
        settings.sweepInterval = std::chrono::milliseconds(50);
        TestServer a = StartNode(ex, files, "127.0.0.1", nullptr, nullptr, etcd.Endpoint(), settings);
        TestServer b = StartNode(ex, files, "127.0.0.2", nullptr, a.server.get(), etcd.Endpoint(), settings);
        CO_ASSERT_TRUE(co_await join(a) && co_await join(b));
        auto first = co_await TestClient::Connect(a);
        for (const char* name : {"demo", "api"}) {
          auto got = co_await first->Request(msg::ReqTunnel(name, name, "http", "", name, "", 0), 1);
          CO_ASSERT_TRUE(got.size() == 1 && got[0].Error.empty());
        }
        first->Close();
        auto again = co_await TestClient::Connect(a, "", first->authResp.ClientId);
        auto kept = co_await again->Request(msg::ReqTunnel("demo", "3", "http", "", "demo", "", 0), 1);
        CO_ASSERT_TRUE(kept.size() == 1 && kept[0].Error.empty());

        auto rival = co_await TestClient::Connect(b);
        asio::steady_timer pause(ex);
        std::vector<msg::NewTunnel> taken;
        for (int attempt = 0; attempt < 100; ++attempt) {
          taken = co_await rival->Request(msg::ReqTunnel("api", "r", "http", "", "api", "", 0), 1);
          if (taken.size() == 1 && taken[0].Error.empty()) break;
          pause.expires_after(std::chrono::milliseconds(50));
          co_await pause.async_wait(kUseTuple);
        }
        EXPECT_TRUE(taken.size() == 1 && taken[0].Error.empty());
        a.server->Stop();
        b.server->Stop();
        co_await a.server->LeaveCluster();
        co_await b.server->LeaveCluster();
      },
      {.limit = std::chrono::seconds(30)});
}

TEST_F(ClusterTest, WithoutEtcdNewTunnelsAreRefusedAndHeldOnesServed) {
  test::RunAsync(
      [this](asio::any_io_executor ex) -> asio::awaitable<void> {
        TestServer a = node(ex, "127.0.0.1");
        CO_ASSERT_TRUE(co_await join(a));
        auto client = co_await TestClient::Connect(a);
        auto web = co_await client->Request(msg::ReqTunnel("web", "1", "http", "", "demo", "", 0), 1);
        CO_ASSERT_TRUE(web.size() == 1 && web[0].Error.empty());
        etcd.Stop();

        auto refused = co_await client->Request(msg::ReqTunnel("api", "2", "http", "", "api", "", 0), 1);
        CO_ASSERT_TRUE(refused.size() == 1);
        EXPECT_EQ(refused[0].Error, cluster::kUnreachableMessage);
        EXPECT_FALSE(
            a.server->Context()->registry.Lookup(util::Sprintf("http://api.localhost:%d", a.HttpPort())));
        std::string got = co_await visit(a.HttpAddr(), util::Sprintf("demo.localhost:%d", a.HttpPort()));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
        a.server->Stop();
      },
      {.limit = std::chrono::seconds(30)});
}

// Without etcd a node cannot tell whether another node has taken its
// clients over: it stops serving them when their leases would have ended.
TEST_F(ClusterTest, WithoutEtcdHeldTunnelsEndWithTheirLeases) {
  test::RunAsync(
      [this](asio::any_io_executor ex) -> asio::awaitable<void> {
        Settings settings = QuietSettings();
        settings.reconnectGrace = std::chrono::seconds(1);
        TestServer a = StartNode(ex, files, "127.0.0.1", nullptr, nullptr, etcd.Endpoint(), settings);
        CO_ASSERT_TRUE(co_await join(a));
        auto client = co_await TestClient::Connect(a);
        auto web = co_await client->Request(msg::ReqTunnel("web", "1", "http", "", "demo", "", 0), 1);
        CO_ASSERT_TRUE(web.size() == 1 && web[0].Error.empty());
        etcd.Stop();

        // The control connection is closed once the lease is over: the
        // client may then find a node that reaches etcd.
        EXPECT_FALSE(co_await client->Next());
        EXPECT_FALSE(a.server->Context()->registry.Lookup(web[0].Url));
        std::string got = co_await visit(a.HttpAddr(), util::Sprintf("demo.localhost:%d", a.HttpPort()));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 404")) << got;
        a.server->Stop();
      },
      {.limit = std::chrono::seconds(30)});
}

}  // namespace
}  // namespace holvo::server
