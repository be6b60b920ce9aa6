// Visitors over multiplexed connections, between the real client model and
// an in-process holvod: bytes both ways, many streams at once, resets, the
// connection's death and the fall-back to proxy connections; and the
// negotiation, which a server that does not offer them never sees.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <random>

#include "client/model_fixture.h"
#include "conn/dial.h"
#include "mux/session.h"
#include "server/server.h"

namespace holvo::client::testing {
namespace {

using std::chrono::milliseconds;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Writes out, then reads until the connection fails or ends: how it ended.
asio::awaitable<boost::system::error_code> endOf(conn::ConnPtr c, std::string out = {}) {
  auto talk = [](conn::ConnPtr c, std::string out) -> asio::awaitable<boost::system::error_code> {
    if (!out.empty()) co_await c->Write(asio::buffer(out));
    char chunk[4096];
    for (;;) {
      conn::IoResult r = co_await c->Read(asio::buffer(chunk));
      if (r.ec) co_return r.ec;
    }
  };
  co_return co_await asio::co_spawn(c->GetExecutor(), talk(c, std::move(out)), asio::use_awaitable);
}

struct HolvodRig {
  std::shared_ptr<server::Server> server;
  Rig client;
  std::string tunnelAddr;  // where visitors dial

  ~HolvodRig() {
    if (server) server->Stop();
  }
  std::shared_ptr<server::Client> registered() const {
    return server->Context()->registry.Find(client.model->ClientId());
  }
  std::shared_ptr<mux::Session> streams() const {
    auto c = registered();
    return c ? c->mux.Pick() : nullptr;
  }
  // On a strand of its own: the test's context runs on several threads.
  asio::awaitable<conn::ConnPtr> visit() const {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto dialled = co_await asio::co_spawn(strand, conn::Dial(tunnelAddr, "vis", nullptr), asio::use_awaitable);
    EXPECT_FALSE(dialled.err) << dialled.err.Message();
    co_return dialled.value;
  }
};

// A holvod, and a client whose one tcp tunnel leads to localAddr, with its
// multiplexed connection up.
asio::awaitable<std::shared_ptr<HolvodRig>> startRig(asio::any_io_executor ex, std::string localAddr,
                                                     Timings timings = FastTimings()) {
  static const test::KeyPair pair =
      test::FakeServer::Ca().Issue({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  server::ServerConfig config;
  config.tunnelAddr = config.httpAddr = config.httpsAddr = "127.0.0.1:0";
  config.tls.certPem = pair.cert;
  config.tls.keyPem = pair.key;
  config.settings.lingerAfterError = milliseconds(0);
  auto started = server::Server::Start(ex, config);
  EXPECT_FALSE(started.err) << started.err.Message();
  auto rig = std::make_shared<HolvodRig>();
  rig->server = started.value;
  if (!rig->server) co_return rig;
  auto client = ConfigFor(conn::EndpointString(rig->server->TunnelEndpoint()));
  client.Tunnels = {{"db", TunnelTo("tcp", std::move(localAddr))}};
  rig->client = StartModel(ex, client, timings);
  co_await rig->client.ctl->WaitUntil([&] { return rig->client.model->GetTunnels().size() == 1; });
  std::string url = rig->client.model->GetTunnels()[0].PublicUrl;
  rig->tunnelAddr = "127.0.0.1:" + url.substr(url.rfind(':') + 1);
  EXPECT_TRUE(co_await test::Eventually([&] { return rig->streams() != nullptr; }));
  co_return rig;
}

TEST(ProxyStreams, CarryAMebibyteEachWayAndAThousandVisitorsAtOnce) {
  RunModelTest([](auto ex) -> asio::awaitable<void> {
    auto echo = test::LocalEcho::Start(ex);
    auto rig = co_await startRig(ex, echo->Addr());
    CO_ASSERT_TRUE(rig->server);
    auto session = rig->streams();

    const std::string data = randomBytes(1 << 20, 1);
    auto visitor = co_await rig->visit();
    std::string back = co_await test::Converse(visitor, data, data.size());
    EXPECT_TRUE(back == data) << back.size();
    visitor->Close();
    EXPECT_EQ(session->Served(), 1u);
    // The stream is counted like a proxy connection.
    auto& m = rig->client.model->Metrics();
    co_await rig->client.ctl->WaitUntil([&] { return m.connTimer->Count() == 1; });
    EXPECT_EQ(m.bytesInCount->Count(), 1 << 20);
    EXPECT_EQ(m.bytesOutCount->Count(), 1 << 20);

    constexpr int kVisitors = 1000;
    std::vector<conn::ConnPtr> visitors;
    for (int i = 0; i < kVisitors; ++i) visitors.push_back(co_await rig->visit());
    // Written from the visitors' strands, on several threads.
    auto results = std::make_shared<std::vector<std::atomic<bool>>>(kVisitors);
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kVisitors; ++i) {
      asio::co_spawn(
          visitors[i]->GetExecutor(),
          [c = visitors[i], i, results, done]() -> asio::awaitable<void> {
            // Small enough to go out whole before the echo is read.
            std::string mine = randomBytes(4096, 100 + i), got(mine.size(), '\0');
            co_await c->Write(asio::buffer(mine));
            std::size_t n = 0;
            while (n < got.size()) {
              conn::IoResult r = co_await c->Read(asio::buffer(got.data() + n, got.size() - n));
              n += r.n;
              if (r.ec) break;
            }
            (*results)[i] = got == mine;
            ++*done;
          },
          asio::detached);
    }
    EXPECT_TRUE(co_await test::Eventually([&] { return *done == kVisitors; }));
    EXPECT_EQ(std::count(results->begin(), results->end(), true), kVisitors);
    EXPECT_EQ(session->Served(), 1u + kVisitors);
    for (auto& c : visitors) c->Close();
  });
}

TEST(ProxyStreams, AVisitorThatStopsReadingHoldsUpNoOther) {
  RunModelTest([](auto ex) -> asio::awaitable<void> {
    auto echo = test::LocalEcho::Start(ex);
    auto rig = co_await startRig(ex, echo->Addr());
    CO_ASSERT_TRUE(rig->server);
    // Sends far more than the windows on the way hold, and never reads
    // its echo: its own stream fills and stops.
    auto stalled = co_await rig->visit();
    auto flood = std::make_shared<std::string>(randomBytes(48 << 20, 2));
    auto flooded = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        stalled->GetExecutor(),
        [stalled, flood, flooded]() -> asio::awaitable<void> {
          co_await stalled->Write(asio::buffer(*flood));
          *flooded = true;
        },
        asio::detached);
    auto oneOpen = [&] { return rig->streams() && rig->streams()->OpenStreams() == 1; };
    EXPECT_TRUE(co_await test::Eventually(oneOpen));

    const std::string data = randomBytes(8 << 20, 3);
    auto moving = co_await rig->visit();
    std::string back = co_await test::Converse(moving, data, data.size());
    EXPECT_TRUE(back == data) << back.size();
    EXPECT_EQ(rig->streams()->Served(), 2u);  // both on the one connection
    EXPECT_FALSE(*flooded);                    // which the stalled stream still waits on
    moving->Close();
    stalled->Close();
  });
}

// A local service that takes one connection and either resets it at once
// or reports how the connection ended.
struct OneShotService {
  explicit OneShotService(asio::any_io_executor ex)
      : acceptor(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  std::string Addr() const { return conn::EndpointString(acceptor.local_endpoint()); }
  asio::awaitable<boost::system::error_code> Serve(bool reset) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) co_return ec;
    char buf[4096];
    auto [readError, n] = co_await socket.async_read_some(asio::buffer(buf), kUseTuple);
    if (reset) {
      socket.set_option(asio::socket_base::linger(true, 0));
      socket.close();
      co_return readError;
    }
    co_await asio::async_write(socket, asio::buffer(buf, n), kUseTuple);
    for (;;) {
      auto [e, m] = co_await socket.async_read_some(asio::buffer(buf), kUseTuple);
      if (e) co_return e;
    }
  }
  asio::ip::tcp::acceptor acceptor;
};

TEST(ProxyStreams, ResetsAreCarriedBothWays) {
  for (bool visitorResets : {true, false}) {
    SCOPED_TRACE(visitorResets ? "the visitor resets" : "the local service resets");
    RunModelTest([visitorResets](auto ex) -> asio::awaitable<void> {
      OneShotService local(ex);
      auto rig = co_await startRig(ex, local.Addr());
      CO_ASSERT_TRUE(rig->server);
      boost::system::error_code localEnd;
      std::atomic<bool> localDone{false};
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            localEnd = co_await local.Serve(!visitorResets);
            localDone = true;
          },
          asio::detached);
      auto visitor = co_await rig->visit();
      if (visitorResets) {
        EXPECT_EQ(co_await test::Converse(visitor, "ping", 4), "ping");
        visitor->Abort();
        EXPECT_TRUE(co_await test::Eventually([&] { return localDone.load(); }));
        EXPECT_EQ(localEnd, asio::error::connection_reset) << localEnd.message();
      } else {
        auto end = co_await endOf(visitor, "ping");
        EXPECT_EQ(end, asio::error::connection_reset) << end.message();
      }
      EXPECT_EQ(rig->streams()->Served(), 1u);
    });
  }
}

TEST(ProxyStreams, AKilledConnectionResetsItsVisitorsAndProxyConnectionsServeUntilANewOneIsUp) {
  RunModelTest([](auto ex) -> asio::awaitable<void> {
    auto echo = test::LocalEcho::Start(ex);
    Timings timings = FastTimings();
    // Long beside a visitor's round trip over a fresh proxy connection.
    timings.streamsRetryWait = milliseconds(2000);
    auto rig = co_await startRig(ex, echo->Addr(), timings);
    CO_ASSERT_TRUE(rig->server);
    auto first = rig->streams();

    auto cut = co_await rig->visit();
    EXPECT_EQ(co_await test::Converse(cut, "before", 6), "before");
    EXPECT_EQ(first->OpenStreams(), 1u);
    first->Conn()->Abort();
    auto end = co_await endOf(cut);
    EXPECT_EQ(end, asio::error::connection_reset) << end.message();

    // Meanwhile a proxy connection of its own serves a new visitor.
    auto fallback = co_await rig->visit();
    EXPECT_EQ(co_await test::Converse(fallback, "during", 6), "during");
    EXPECT_EQ(rig->streams(), nullptr);
    fallback->Close();

    EXPECT_TRUE(co_await test::Eventually([&] { return rig->streams() != nullptr; }));
    auto second = rig->streams();
    EXPECT_NE(second, first);
    auto later = co_await rig->visit();
    EXPECT_EQ(co_await test::Converse(later, "after", 5), "after");
    EXPECT_EQ(second->Served(), 1u);
    later->Close();
  });
}

// The wire against a server that does not offer multiplexed connections is
// what it always was: no RegMux, no extra connection. Offered, the client
// dials one and presents the offer.
TEST(ProxyStreams, AreUsedOnlyWhenTheServerOffersThem) {
  for (std::string token : {"", "offered-token"}) {
    SCOPED_TRACE(token.empty() ? "not offered" : "offered");
    RunModelTest([token](auto ex) -> asio::awaitable<void> {
      auto server = test::FakeServer::Start(ex);
      server->Script([&](test::FakeScript& s) { s.muxToken = token; });
      auto echo = test::LocalEcho::Start(ex);
      auto config = ConfigFor(server->Addr());
      config.Tunnels = {{"db", TunnelTo("tcp", echo->Addr())}};
      auto rig = StartModel(ex, config);
      co_await rig.ctl->WaitUntil([&] { return rig.model->GetTunnels().size() == 1; });
      auto visitor = co_await server->OpenProxy("tcp://fake.test:0");
      EXPECT_EQ(co_await test::Converse(visitor, "hi", 2), "hi");
      if (!token.empty()) {
        auto reg = co_await server->NextFrameOf("RegMux");
        EXPECT_EQ(reg.raw.substr(8),
                  R"({"Type":"RegMux","Payload":{"ClientId":"fake-client-1","MuxToken":"offered-token"}})");
        co_return;
      }
      std::vector<std::string> types;
      for (const auto& f : server->Frames()) types.push_back(f.type);
      EXPECT_EQ(types, (std::vector<std::string>{"Auth", "ReqTunnel", "RegProxy"}));
      EXPECT_EQ(server->Accepted(), 2);  // the control connection and the proxy connection
    });
  }
}

}  // namespace
}  // namespace holvo::client::testing
