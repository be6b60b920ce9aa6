/*
 * Drives a real client model against a fake server and small local services, and checks what
 * becomes of a visitor's proxied connection. The usual path is this: the fake server and a local
 * service start, Online brings up a model whose tunnels point at that service, OpenProxy yields a
 * visitor, and Converse sends bytes and collects the answer. The bytes are then compared, and so
 * are the model's metrics, the frames the server saw, the captured HTTP snapshots or the log.
 * Metrics of a connection are settled once it has ended, so tests wait on connTimer before they
 * read byte counts.
 */
#include "client/model.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <any>
#include <random>

#include "client/model_fixture.h"
#include "log/logger.h"
#include "proto/http.h"
#include "support/snapshots.h"

namespace holvo::client::testing {
namespace {

// Returns the 32 raw digest bytes, not hex. The caller compares two digests inside EXPECT_TRUE, so
// a mismatch does not print a megabyte of random data.
std::string Sha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The length is passed explicitly because a digest may contain zero bytes, at which a plain
  // C-string conversion would stop.
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// The seed is fixed, so a failing run can be repeated with the same bytes. The low byte of each
// generated number is kept, which lets zero bytes, newlines and bytes above 0x7F occur in the
// data.
std::string RandomBytes(std::size_t n) {
  std::mt19937_64 gen(12345);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A model online with the given tunnels; returns once all are established.
asio::awaitable<Rig> Online(asio::any_io_executor ex, std::shared_ptr<test::FakeServer> server,
                            std::map<std::string, TunnelConfiguration> tunnels, std::size_t expected) {
  auto config = ConfigFor(server->Addr());
  config.Tunnels = std::move(tunnels);
  auto rig = StartModel(ex, config);
  // The table must hold exactly the expected number of tunnels, so a test that configures two has
  // to pass 2: a smaller number could be missed and the wait would not end. The lambda may capture
  // by reference because rig and expected live in this coroutine's frame while it is suspended.
  co_await rig.ctl->WaitUntil([&] { return rig.model->GetTunnels().size() == expected; });
  co_return rig;
}

TEST(ProxyTest, VisitorBytesReachTheLocalServiceUnchangedBothWays) {
  RunModelTest([](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    auto echo = test::LocalEcho::Start(ex);
    std::map<std::string, TunnelConfiguration> tunnels = {{"db", TunnelTo("tcp", echo->Addr())}};
    auto rig = co_await Online(ex, server, tunnels, 1);
    // One mebibyte, 1048576 bytes, which is far more than a proxy would usually move in a single
    // read, so the copy has to go round many times in both directions.
    const std::string data = RandomBytes(1 << 20);

    auto visitor = co_await server->OpenProxy("tcp://fake.test:0");
    // The size tells Converse how much to expect back. The tunnel itself stays open after the
    // echo, until visitor->Close() below.
    std::string back = co_await test::Converse(visitor, data, data.size());
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(Sha256(back) == Sha256(data));
    visitor->Close();

    // The join ends with the visitor; then the connection is counted.
    auto& m = rig.model->Metrics();
    co_await rig.ctl->WaitUntil([&] { return m.connTimer->Count() == 1; });
    // The counters add up bytes, while bytesIn and bytesOut take one sample per connection. One
    // connection of 1048576 bytes therefore gives a total of 1048576, a sample count of 1 and a
    // maximum of 1048576.
    EXPECT_EQ(m.bytesInCount->Count(), 1 << 20);
    EXPECT_EQ(m.bytesOutCount->Count(), 1 << 20);
    EXPECT_EQ(m.bytesIn->Count(), 1);
    EXPECT_EQ(m.bytesOut->Max(), 1 << 20);
    EXPECT_EQ(m.connMeter->Count(), 1);
    EXPECT_EQ(m.proxySetupTimer->Count(), 1);
    auto regProxy = co_await server->NextFrameOf("RegProxy");
    // The first eight bytes of the raw frame precede the JSON and are skipped. The rest is
    // compared as text, so key order and the absence of spaces are checked as well.
    EXPECT_EQ(regProxy.raw.substr(8), R"({"Type":"RegProxy","Payload":{"ClientId":"fake-client-1"}})");
  });
}

// The views learn of a proxied connection a moment after it opened and
// again after it ended, from the timer on the connection's loop.
TEST(ProxyTest, ProxiedConnectionIsPublishedToTheViews) {
  RunModelTest([](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    auto echo = test::LocalEcho::Start(ex);
    std::map<std::string, TunnelConfiguration> tunnels = {{"db", TunnelTo("tcp", echo->Addr())}};
    auto rig = co_await Online(ex, server, tunnels, 1);
    // Read before the visitor connects, so that the publication caused by the opening raises the
    // count above it even if it comes before Converse returns.
    const int before = rig.ctl->UpdateCount();

    auto visitor = co_await server->OpenProxy("tcp://fake.test:0");
    EXPECT_EQ(co_await test::Converse(visitor, "ping", 4), "ping");
    co_await rig.ctl->WaitUntil([&] { return rig.ctl->UpdateCount() > before; });
    // connTimer takes its sample when a connection ends, so a zero here shows that the publication
    // just seen was for the opening and not for the end.
    EXPECT_EQ(rig.model->Metrics().connTimer->Count(), 0) << "still open";
    visitor->Close();
    // Only a publication wakes this wait, so it ends only once the ended
    // connection was published.
    auto& m = rig.model->Metrics();
    co_await rig.ctl->WaitUntil([&] { return m.connTimer->Count() == 1; });
  });
}

// Follows one POST through the http tunnel and looks at it from four sides: the visitor's answer,
// the bytes the local service got, the snapshots on the Txns broadcast and the byte counters.
TEST(ProxyTest, HttpExchangeIsCapturedWithTheVisitorsAddressAndCounted) {
  RunModelTest([](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    auto web = test::LocalHttp::Start(ex);
    std::map<std::string, TunnelConfiguration> tunnels = {{"web", TunnelTo("http", web->Addr())}};
    auto rig = co_await Online(ex, server, tunnels, 1);
    auto http = std::dynamic_pointer_cast<proto::Http>(rig.model->GetProtocols()[0]);
    // The cast gives null if the first protocol is not the capturing one. The CO_ form is needed
    // because gtest's own ASSERT macros contain a plain return, which a coroutine may not have.
    CO_ASSERT_TRUE(http);
    // Registered before the visitor sends anything, since the snapshot of the request is published
    // while the exchange is still running.
    auto txns = co_await http->Txns->Reg();

    // Content-Length matches the 100 'b' characters of the body. If the two disagreed, a reader of
    // the request would wait for more bytes or leave some over.
    const std::string request = "POST /form?x=1 HTTP/1.1\r\nHost: web.fake.test\r\nContent-Length: 100\r\n\r\n" +
                                std::string(100, 'b');
    // The second argument is the visitor's address as the server announces it. It has to come out
    // again as ClientAddr in the captured context below.
    auto visitor = co_await server->OpenProxy("http://web.fake.test", "127.0.0.1:6000");
    std::string response = co_await test::Converse(visitor, request);
    EXPECT_EQ(response, test::LocalHttp::ResponseFor("POST", "/form?x=1"));
    // Compared byte for byte, so the capture may read the request along the way but must not
    // rewrite the Host header or anything else.
    EXPECT_EQ(co_await web->NextRequest(), request);

    // Both snapshots, in one batch or in two.
    std::vector<proto::HttpTxnPtr> snapshots = co_await test::ReceiveSnapshots(txns, 2);
    CO_ASSERT_TRUE(snapshots.size() == 2u);
    // The pointer form of any_cast yields null on a type mismatch instead of throwing, which turns
    // a wrong context into an ordinary test failure.
    auto* ctx = std::any_cast<mvc::ConnectionContext>(&snapshots[0]->ConnUserCtx);
    CO_ASSERT_TRUE(ctx != nullptr);
    EXPECT_EQ(ctx->ClientAddr, "127.0.0.1:6000");
    EXPECT_EQ(ctx->Tunnel.PublicUrl, "http://web.fake.test");
    // Snapshots come in order: the first is taken for the request, and the second has the response
    // filled in.
    EXPECT_TRUE(snapshots[1]->Resp != nullptr);
    http->Txns->Leave(txns);

    auto& m = rig.model->Metrics();
    co_await rig.ctl->WaitUntil([&] { return m.connTimer->Count() == 1; });
    // "In" is what the visitor sent and "out" is what it got back, headers included. The casts
    // avoid comparing a signed counter with an unsigned size.
    EXPECT_EQ(m.bytesInCount->Count(), static_cast<std::int64_t>(request.size()));
    EXPECT_EQ(m.bytesOutCount->Count(), static_cast<std::int64_t>(response.size()));
  });
}

// The inspector's own tunnel carries HTTP uncaptured: its visitors are
// served, and only the other tunnel's exchange reaches the capture.
TEST(ProxyTest, AnUncapturedTunnelIsServedButNotCaptured) {
  RunModelTest([](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    auto web = test::LocalHttp::Start(ex);
    TunnelConfiguration inspector = TunnelTo("http", web->Addr());
    // This is the one difference between the two tunnels: both speak http and lead to the same
    // local service.
    inspector.Captured = false;
    std::map<std::string, TunnelConfiguration> tunnels = {{"inspector", inspector},
                                                          {"web", TunnelTo("http", web->Addr())}};
    auto rig = co_await Online(ex, server, tunnels, 2);
    for (const auto& t : rig.model->GetTunnels()) {
      EXPECT_EQ(t.Protocol->GetName(), "http") << t.PublicUrl;
      // Both protocols give their name as "http", so the name cannot tell them apart. The type
      // can: just the captured tunnel, web, holds a proto::Http.
      EXPECT_EQ(std::dynamic_pointer_cast<proto::Http>(t.Protocol) != nullptr,
                t.PublicUrl == "http://web.fake.test")
          << t.PublicUrl;
    }
    auto http = std::dynamic_pointer_cast<proto::Http>(rig.model->GetProtocols()[0]);
    CO_ASSERT_TRUE(http);
    auto txns = co_await http->Txns->Reg();

    // The inspector goes first on purpose, and its conversation is finished before web's begins.
    // In the other order, a wrongly captured inspector request would sit behind web's and the
    // check on the first snapshot would not notice it.
    for (std::string name : {"inspector", "web"}) {
      auto visitor = co_await server->OpenProxy("http://" + name + ".fake.test");
      std::string response =
          co_await test::Converse(visitor, "GET /" + name + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(response, test::LocalHttp::ResponseFor("GET", "/" + name));
    }
    // Had the first exchange been captured, its request would have come
    // first: it is published before its response is read.
    auto [ec, first] = co_await txns->async_receive(asio::as_tuple(asio::use_awaitable));
    // as_tuple hands a receive error back as a value instead of throwing it. The conditions are
    // tested from left to right, so the batch is dereferenced once it is known to exist and
    // front() is used once it is known to hold something.
    CO_ASSERT_TRUE(!ec && first && !first->empty());
    EXPECT_EQ(first->front()->Req->URL.Path, "/web");
    http->Txns->Leave(txns);
  });
}

// Runs the same failure once per protocol. For http and https the visitor gets a complete 502
// page, while a tcp visitor, who may not speak HTTP at all, just sees the connection close.
TEST(ProxyTest, DeadLocalServiceGetsTheBadGatewayPageOnHttpTunnelsOnly) {
  for (std::string protocol : {"http", "https", "tcp"}) {
    SCOPED_TRACE(protocol);
    // A new capture for each protocol, so that a warning logged in an earlier round cannot satisfy
    // the check in a later one.
    log::Capture logs;
    RunModelTest([&](auto ex) -> asio::awaitable<void> {
      auto server = test::FakeServer::Start(ex);
      const std::string local = test::DeadAddr();
      std::map<std::string, TunnelConfiguration> tunnels = {{"web", TunnelTo(protocol, local)}};
    auto rig = co_await Online(ex, server, tunnels, 1);
      // Taken from the model because the scheme of the public URL changes with the protocol, and
      // the page has to name the URL in use.
      const std::string url = rig.model->GetTunnels()[0].PublicUrl;

      auto visitor = co_await server->OpenProxy(url);
      std::string got = co_await test::Converse(visitor, "GET / HTTP/1.1\r\nHost: web.fake.test\r\n\r\n");
      if (protocol == "tcp") {
        EXPECT_EQ(got, "");
      } else {
        std::string page =
            "<html>\n"
            "<body style=\"background-color: #97a8b9\">\n"
            "    <div style=\"margin:auto; width:400px;padding: 20px 60px; background-color: #D3D3D3; border: 5px "
            "solid maroon;\">\n"
            "        <h2>Tunnel " + url + " unavailable</h2>\n"
            "        <p>Unable to initiate connection to <strong>" + local +
            "</strong>. A web server must be running on port <strong>" + local +
            "</strong> to complete the tunnel.</p>\n";
        // The fixed text is 347 bytes long, the URL appears once and the local address twice. A
        // URL of 20 characters and an address of 15 give 347 + 20 + 30 = 397, which is then the
        // Content-Length.
        EXPECT_EQ(page.size(), 347 + url.size() + 2 * local.size());
        // The header lines end in a bare "\n", without "\r", and the comparison covers the whole
        // answer, so even a change of line endings fails here.
        EXPECT_EQ(got, "HTTP/1.0 502 Bad Gateway\nContent-Type: text/html\nContent-Length: " +
                           std::to_string(page.size()) + "\n\n" + page);
      }
      // The connection is not metered, because the leg to the local service was never opened.
      EXPECT_EQ(rig.model->Metrics().connMeter->Count(), 0);
      // The text starts at the closing bracket of the log prefix, which leaves out whatever stands
      // inside the brackets.
      EXPECT_TRUE(logs.Contains(log::Level::Warning, "] Failed to open private leg " + local + ": dial tcp"));
    });
  }
}

TEST(ProxyTest, UnknownTunnelClosesOnlyThatProxyConnection) {
  log::Capture logs;
  RunModelTest([&](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    auto web = test::LocalHttp::Start(ex);
    std::map<std::string, TunnelConfiguration> tunnels = {{"web", TunnelTo("http", web->Addr())}};
    auto rig = co_await Online(ex, server, tunnels, 1);

    // No tunnel of this client has that URL. The visitor is closed without a single byte, even
    // though it spoke HTTP: the 502 page belongs to a known tunnel with a dead service.
    auto stray = co_await server->OpenProxy("http://nobody.fake.test");
    EXPECT_EQ(co_await test::Converse(stray, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    EXPECT_TRUE(logs.Contains(log::Level::Error, "] Couldn't find tunnel for proxy: http://nobody.fake.test"));

    // The control connection and later visitors carry on.
    auto visitor = co_await server->OpenProxy("http://web.fake.test");
    EXPECT_EQ(co_await test::Converse(visitor, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"),
              test::LocalHttp::ResponseFor("GET", "/ok"));
    // A client that had dropped its control connection would have logged in again with another
    // Auth on a later connection. Finding Auth on connection 1 alone shows that the stray visitor
    // did not cause a reconnect.
    for (const auto& frame : server->Frames()) {
      if (frame.type == "Auth") {
        EXPECT_EQ(frame.conn, 1);
      }
    }
  });
}

TEST(ProxyTest, BurstOfProxyRequestsOpensAConnectionEach) {
  // Static, so the captureless test lambda and the coroutines inside it can use the number without
  // capturing it.
  static constexpr int kVisitors = 24;
  RunModelTest([](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    auto web = test::LocalHttp::Start(ex);
    std::map<std::string, TunnelConfiguration> tunnels = {{"web", TunnelTo("http", web->Addr())}};
    auto rig = co_await Online(ex, server, tunnels, 1);

    using Results = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
    // There is a slot for each visitor. try_send does not wait for room, so with a smaller buffer
    // a result could be lost and the receiving loop below would hang.
    auto results = std::make_shared<Results>(ex, kVisitors);
    for (int i = 0; i < kVisitors; ++i) {
      // The coroutine is detached and outlives this loop iteration, so it holds its own copies of
      // the shared pointers and of i. A reference to i would read a later value.
      asio::co_spawn(ex, [server, results, i]() -> asio::awaitable<void> {
        auto visitor = co_await server->OpenProxy("http://web.fake.test");
        // A path of its own for each visitor, since the expected response depends on the path: an
        // answer delivered to the wrong visitor is then noticed.
        std::string path = "/v" + std::to_string(i);
        std::string got = co_await test::Converse(visitor, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        // On a mismatch the received text itself is sent, so that the failure message shows what
        // arrived instead of "ok".
        results->try_send(boost::system::error_code{}, got == test::LocalHttp::ResponseFor("GET", path) ? "ok" : got);
      }, asio::detached);
    }
    for (int i = 0; i < kVisitors; ++i) {
      auto [ec, r] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(r, "ok");
    }
    // A set drops repeated connection numbers, so it reaches 24 only if the RegProxy frames came
    // on 24 different connections.
    std::set<int> proxyConns;
    for (const auto& frame : server->Frames()) {
      if (frame.type == "RegProxy") proxyConns.insert(frame.conn);
    }
    EXPECT_EQ(proxyConns.size(), static_cast<std::size_t>(kVisitors));
    co_await rig.ctl->WaitUntil([&] { return rig.model->Metrics().connTimer->Count() == kVisitors; });
  });
}

// A client with one http tunnel online, whose server holds every proxy
// connection unanswered.
asio::awaitable<Rig> OnlineWithHeldProxies(asio::any_io_executor ex, test::FakeServer& server,
                                           Timings timings) {
  // Scripted before the model starts, so that no proxy connection can be answered before the
  // setting takes effect. The caller owns the server and must keep it alive until this coroutine
  // is done.
  server.Script([](test::FakeScript& s) { s.answerRegProxy = false; });
  auto config = ConfigFor(server.Addr());
  // Tests built on this helper send no visitor through, so nothing has to listen on the local
  // address.
  config.Tunnels = {{"web", TunnelTo("http", "127.0.0.1:8080")}};
  Rig rig = StartModel(ex, config, timings);
  co_await rig.ctl->WaitUntil([&] { return rig.model->GetTunnels().size() == 1; });
  co_return rig;
}

// A burst of ReqProxy is served in full, but never with more than the cap
// of connections waiting for StartProxy at once; a connection that the
// server closes gives its place to the next request.
TEST(ProxyTest, ProxyRequestsBeyondTheCapWaitForAPlace) {
  log::Capture logs;
  RunModelTest([&](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    Timings timings = FastTimings();
    timings.maxIdleProxies = 3;
    auto rig = co_await OnlineWithHeldProxies(ex, *server, timings);

    constexpr int kRequests = 7;
    for (int i = 0; i < kRequests; ++i) server->Send(msg::ReqProxy{});
    // Counts RegProxy frames since the start, including those of connections dropped since. The
    // sum therefore only grows, unlike Held(), which falls back when places are freed.
    auto registered = [&] {
      int n = 0;
      for (const auto& frame : server->Frames()) n += frame.type == "RegProxy";
      return n;
    };
    // The server frees the places itself, each time all are taken: the
    // client gives those connections up, and deferred requests take their
    // places. Nothing times out, so the cap alone decides how many wait.
    struct Stage {
      int registered, held;
    };
    // With a cap of 3, the 7 requests come in as 3, 3 and 1. The running total goes 3, 6, 7, while
    // 3, 3 and 1 connections are held at each stop.
    for (Stage stage : {Stage{3, 3}, Stage{6, 3}, Stage{7, 1}}) {
      co_await server->WaitUntil(
          [&] { return registered() == stage.registered && server->Held() == stage.held; });
      server->DropHeld();
    }
    // The peak over the whole run, which also catches a moment above the cap that fell between two
    // of the waits.
    EXPECT_EQ(server->MaxHeld(), 3);
    server->Stop();
  });
  EXPECT_TRUE(logs.Contains(log::Level::Warning,
                            "Deferring ReqProxy: 3 proxy connections already wait for StartProxy"));
}

// A proxy connection that the server never starts is given up after the
// bound.
TEST(ProxyTest, AProxyConnectionWithoutStartProxyIsGivenUp) {
  log::Capture logs;
  RunModelTest([&](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    Timings timings = FastTimings();
    // The bound comes back in the log message as "within 50ms", so the two have to be changed
    // together.
    timings.startProxyTimeout = std::chrono::milliseconds(50);
    auto rig = co_await OnlineWithHeldProxies(ex, *server, timings);

    server->Send(msg::ReqProxy{});
    // Held() is also 0 before the connection has arrived. Asking for a peak of 1 as well makes
    // sure that it came and then went.
    co_await server->WaitUntil([&] { return server->MaxHeld() == 1 && server->Held() == 0; });
    // The server may see the connection close before the client has written its log line, so the
    // line is polled for instead of being checked once.
    EXPECT_TRUE(co_await test::Eventually([&] {
      return logs.Contains(log::Level::Error, "Server failed to write StartProxy: none came within 50ms");
    }));
    server->Stop();
  });
}

// A publication that fails after a proxied connection opened is a crash
// of a guarded task, reported as such, and the visitor is served anyway.
TEST(ProxyTest, AFailedPublicationIsAGuardedCrash) {
  RunModelTest([](auto ex) -> asio::awaitable<void> {
    auto server = test::FakeServer::Start(ex);
    auto echo = test::LocalEcho::Start(ex);
    std::map<std::string, TunnelConfiguration> tunnels = {{"db", TunnelTo("tcp", echo->Addr())}};
    auto rig = co_await Online(ex, server, tunnels, 1);
    // Switched on after Online has finished, because that wait itself depends on publications
    // getting through.
    rig.ctl->FailUpdates();

    auto visitor = co_await server->OpenProxy("tcp://fake.test:0");
    EXPECT_EQ(co_await test::Converse(visitor, "ping", 4), "ping");
    // The visitor is still connected at this point, so the crash comes from the publication of the
    // opening and not from that of the end.
    co_await rig.ctl->WaitUntil([&] { return rig.ctl->Crashes() > 0; });
    visitor->Close();
  });
}

}  // namespace
}  // namespace holvo::client::testing
