/*
 * Exercises Join, which copies bytes both ways between two connections until one side ends, then
 * closes both and reports the two byte counts. The tests hold the far end of each leg: they write
 * at one peer, read at the other, end one side and then wait for the counts on a channel. The
 * first count is what was copied to Join's first argument, the second what was copied to its
 * second. In-memory pairs cover small reads, foreign executors, write failures and tees; loopback
 * sockets cover plain TCP, TLS, released copy buffers and the difference between a clean end and
 * an abort.
 */
#include "conn/join.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <random>

#include "conn/copy_buffer.h"
#include "conn/dial.h"
#include "conn/logged_conn.h"
#include "conn/tee.h"
#include "conn/tls.h"
#include "log/logger.h"
#include "support/certs.h"
#include "support/mem_conn.h"
#include "support/run_async.h"

namespace holvo::conn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::NewMemConnPair;
using test::RunAsync;

using Counts = std::pair<std::int64_t, std::int64_t>;
using CountsChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Counts)>;

// Runs Join in a task of its own; its counts arrive on the channel.
std::shared_ptr<CountsChannel> startJoin(asio::any_io_executor ex, ConnPtr c, ConnPtr c2) {
  // Room for one result lets try_send store the counts even when nobody is receiving yet, so a
  // test may finish its other checks before it asks for them.
  auto out = std::make_shared<CountsChannel>(ex, 1);
  // The lambda holds both connections and the channel by shared pointer, which keeps them alive
  // until Join has returned and the counts are sent.
  asio::co_spawn(ex, [c, c2, out]() -> asio::awaitable<void> {
    Counts counts = co_await Join(c, c2);
    out->try_send(boost::system::error_code{}, counts);
  }, asio::detached);
  return out;
}

// Reads until n bytes have arrived or the connection fails. On failure the text is cut to what
// came, so the caller's comparison fails with the short text instead of waiting on.
asio::awaitable<std::string> readExactly(Conn& c, std::size_t n) {
  std::string text(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    IoResult r = co_await c.Read(asio::buffer(text.data() + got, n - got));
    // Counted before the error is looked at, so bytes delivered together with an error are kept.
    got += r.n;
    if (r.ec) break;
  }
  text.resize(got);
  co_return text;
}

// Used to see how a stream ended: the byte itself is dropped and the caller looks at the error
// code.
asio::awaitable<IoResult> readOne(Conn& c) {
  char byte;
  co_return co_await c.Read(asio::buffer(&byte, 1));
}

// The copy buffers held once the copies settle: no more than `base`, or
// what is still held when the test's bound has passed.
asio::awaitable<int> buffersHeldOnceSettled(int base) {
  // Whether the wait succeeded is not checked here. The count is read afresh below, so a caller's
  // failing comparison shows the real number.
  co_await test::Eventually([base] { return CopyBuffersHeld() <= base; });
  co_return CopyBuffersHeld();
}

// The same seed gives the same bytes on each run, and different seeds for the two directions make
// swapped or mixed streams visible.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

TEST(Join, TheFirstSideToEndClosesBoth) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    log::Capture logs(log::Level::Debug);
    auto [c, cPeer] = NewMemConnPair(ex, {.type = "pxy"});
    auto [c2, c2Peer] = NewMemConnPair(ex, {.type = "prv"});
    auto joined = startJoin(ex, c, c2);

    // The local side answers with 10 bytes and ends its output; the other
    // side, which sent nothing, gets them and then the end.
    co_await c2Peer->Write(asio::buffer("0123456789", 10));
    // The close follows the write at once, so Join must still deliver the 10 bytes before it
    // passes on the end.
    c2Peer->Close();
    Counts counts = co_await joined->async_receive(asio::use_awaitable);
    // Ten bytes went to c, the first argument, and none to c2.
    EXPECT_EQ(counts, Counts(10, 0));
    EXPECT_EQ(co_await readExactly(*cPeer, 10), "0123456789");
    EXPECT_EQ((co_await readOne(*cPeer)).ec, asio::error::eof);
    // Closing covers both directions, so a late write from the side that sent nothing fails as
    // well.
    EXPECT_TRUE((co_await cPeer->Write(asio::buffer("late", 4))).ec);
    EXPECT_TRUE(c->Closed());
    EXPECT_TRUE(c2->Closed());

    EXPECT_TRUE(logs.Contains(log::Level::Info, "[" + c->Id() + "] Joined with connection " + c2->Id()));
    EXPECT_TRUE(logs.Contains(log::Level::Debug, "[" + c2->Id() + "] Copied 10 bytes to " + c->Id()));
    // The direction that was cut off logs a warning even though it copied nothing. The expected
    // text stops before the error's own wording, which leaves that open.
    EXPECT_TRUE(logs.Contains(log::Level::Warning,
                              "[" + c->Id() + "] Copied 0 bytes to " + c2->Id() + " before failing with error "));
  });
}

TEST(Join, CarriesBothDirectionsWholeInSmallPieces) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A cap of 7 bytes per read splits the 300000 bytes going up into at least 42858 reads, so a
    // lost or repeated piece at a boundary would show.
    auto [c, cPeer] = NewMemConnPair(ex, {.maxReadChunk = 7});
    auto [c2, c2Peer] = NewMemConnPair(ex, {.maxReadChunk = 1000});
    auto joined = startJoin(ex, c, c2);
    const std::string up = randomBytes(300000, 1), down = randomBytes(200000, 2);
    co_await cPeer->Write(asio::buffer(up));
    co_await c2Peer->Write(asio::buffer(down));
    // Comparing inside EXPECT_TRUE keeps a failure from printing 300000 random bytes.
    EXPECT_TRUE(co_await readExactly(*c2Peer, up.size()) == up);
    EXPECT_TRUE(co_await readExactly(*cPeer, down.size()) == down);
    cPeer->Close();
    Counts counts = co_await joined->async_receive(asio::use_awaitable);
    // The bytes going down are copied to c and therefore come first.
    EXPECT_EQ(counts, Counts(200000, 300000));
    EXPECT_EQ((co_await readOne(*c2Peer)).ec, asio::error::eof);
  });
}

TEST(Join, JoinsLegsThatLiveOnAnotherExecutor) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The legs' strand is not the join's executor: both directions then
    // run there, and their ends are reported back to the join.
    asio::any_io_executor legs = asio::make_strand(ex);
    auto [c, cPeer] = NewMemConnPair(legs);
    auto [c2, c2Peer] = NewMemConnPair(legs);
    auto joined = startJoin(ex, c, c2);
    co_await cPeer->Write(asio::buffer("up", 2));
    EXPECT_EQ(co_await readExactly(*c2Peer, 2), "up");
    co_await c2Peer->Write(asio::buffer("down!", 5));
    EXPECT_EQ(co_await readExactly(*cPeer, 5), "down!");
    c2Peer->Close();
    Counts counts = co_await joined->async_receive(asio::use_awaitable);
    // "down!" brought 5 bytes to c and "up" brought 2 to c2.
    EXPECT_EQ(counts, Counts(5, 2));
    EXPECT_EQ((co_await readOne(*cPeer)).ec, asio::error::eof);
    EXPECT_TRUE(c->Closed());
    EXPECT_TRUE(c2->Closed());
  });
}

TEST(Join, AFailingWriteEndsTheJoin) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    log::Capture logs(log::Level::Warning);
    auto [c, cPeer] = NewMemConnPair(ex);
    auto [c2, c2Peer] = NewMemConnPair(ex, {.failOperation = 2});  // c2 fails from its first write on (its second operation, after the read)
    auto joined = startJoin(ex, c, c2);
    co_await cPeer->Write(asio::buffer("request", 7));
    Counts counts = co_await joined->async_receive(asio::use_awaitable);
    // The 7 bytes of the request were read from c but not written to c2, and the counts cover
    // written bytes, so both are zero.
    EXPECT_EQ(counts, Counts(0, 0));
    EXPECT_TRUE(logs.Contains("Copied 0 bytes to " + c2->Id() + " before failing with error Connection reset"));
    EXPECT_EQ((co_await readOne(*cPeer)).ec, asio::error::eof);
  });
}

TEST(Join, ATeeDestinationSeesBothDirections) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [local, service] = NewMemConnPair(ex);
    auto [server, visitor] = NewMemConnPair(ex);
    // The tee wraps the local leg and takes its place in the join. What Join writes to it shows up
    // in WriteCopy, and what Join reads from it shows up in ReadCopy.
    auto tee = NewTee(local);
    using TextChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
    // Collects one copy in a task of its own and sends the text once the pipe reports an error or
    // its end. Both drains start before the join, so readers are in place when traffic begins.
    auto drain = [ex](PipePtr p) {
      auto out = std::make_shared<TextChannel>(ex, 1);
      asio::co_spawn(ex, [p, out]() -> asio::awaitable<void> {
        std::string text;
        char buf[100];
        for (IoResult r; !r.ec;) {
          r = co_await p->Read(asio::buffer(buf));
          // Appended before the loop condition looks at r.ec, so bytes that arrive with the final
          // error are not lost.
          text.append(buf, r.n);
        }
        out->try_send(boost::system::error_code{}, std::move(text));
      }, asio::detached);
      return out;
    };
    auto requests = drain(tee->WriteCopy());
    auto responses = drain(tee->ReadCopy());
    auto joined = startJoin(ex, server, tee);

    co_await visitor->Write(asio::buffer("GET / HTTP/1.1\r\n\r\n", 18));
    EXPECT_EQ(co_await readExactly(*service, 18), "GET / HTTP/1.1\r\n\r\n");
    co_await service->Write(asio::buffer("HTTP/1.1 204 No Content\r\n\r\n", 27));
    EXPECT_EQ(co_await readExactly(*visitor, 27), "HTTP/1.1 204 No Content\r\n\r\n");
    visitor->Close();

    // Each drain sends its text when its pipe ends, so receiving both also shows that the end of
    // the join ended the two copies.
    EXPECT_EQ(co_await joined->async_receive(asio::use_awaitable), Counts(27, 18));
    EXPECT_EQ(co_await requests->async_receive(asio::use_awaitable), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(co_await responses->async_receive(asio::use_awaitable), "HTTP/1.1 204 No Content\r\n\r\n");
  });
}

// A listening socket whose connections arrive on a channel as server-side
// connections.
struct Listener {
  using ConnChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, LoggedConnPtr)>;
  tcp::acceptor acceptor;
  std::shared_ptr<ConnChannel> accepted;

  Listener(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> tls)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        accepted(std::make_shared<ConnChannel>(ex, 1)) {
    // Accepts a single connection. The acceptor is reached through this, so the listener must
    // outlive the wait; destroying it earlier cancels the accept, and the body then returns
    // without touching it. The tls context and the channel are held by the lambda itself.
    asio::co_spawn(ex, [this, tls, ch = accepted]() -> asio::awaitable<void> {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (!ec) ch->try_send(boost::system::error_code{}, NewServerConn(std::move(socket), "srv", tls));
    }, asio::detached);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

// visitor -> [public] join [local] -> service, over loopback sockets; the
// local leg optionally over TLS. Once the traffic stops, the idle join
// holds no copy buffer.
TEST(Join, OverLoopbackTcp) {
  test::TestCa ca;
  test::CertOptions wanted;
  wanted.ipAddresses = {"127.0.0.1"};
  test::KeyPair cert = ca.Issue(wanted);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS local leg" : "plain");
    RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      std::shared_ptr<asio::ssl::context> serverTls;
      TlsConfig clientTls;
      if (tls) {
        ServerTlsOptions serverOptions;
        serverOptions.certPem = cert.cert;
        serverOptions.keyPem = cert.key;
        serverTls = NewServerTlsContext(serverOptions).value;
        ClientTlsOptions clientOptions;
        clientOptions.rootCerts = {ca.CertPem()};
        clientTls = NewClientTlsConfig(clientOptions, "127.0.0.1").value;
      }
      Listener publicSide(ex, nullptr), serviceSide(ex, serverTls);
      auto visitor = co_await Dial(publicSide.Addr(), "vis", nullptr);
      auto local = co_await Dial(serviceSide.Addr(), "prv", tls ? &clientTls : nullptr);
      // The ASSERT macros use a plain return, which a coroutine does not allow, so the check is
      // followed by an explicit co_return.
      EXPECT_FALSE(visitor.err || local.err);
      if (visitor.err || local.err) co_return;
      LoggedConnPtr server = co_await publicSide.accepted->async_receive(asio::use_awaitable);
      LoggedConnPtr service = co_await serviceSide.accepted->async_receive(asio::use_awaitable);
      // Taken before the join starts, so the later check compares against this count and not
      // against zero.
      const int heldBefore = CopyBuffersHeld();
      auto joined = startJoin(ex, server, local.value);

      const std::string request = randomBytes(1 << 20, 3), response = randomBytes(300000, 4);
      co_await visitor.value->Write(asio::buffer(request));
      EXPECT_TRUE(co_await readExactly(*service, request.size()) == request);
      co_await service->Write(asio::buffer(response));
      EXPECT_TRUE(co_await readExactly(*visitor.value, response.size()) == response);
      // Both directions are now waiting for input with the connections still open, which is the
      // state in which no buffer may be held.
      EXPECT_EQ(co_await buffersHeldOnceSettled(heldBefore), heldBefore);
      service->Close();

      // The response of 300000 bytes went to the public side and the request of 1048576 to the
      // service.
      EXPECT_EQ(co_await joined->async_receive(asio::use_awaitable),
                Counts(static_cast<std::int64_t>(response.size()), static_cast<std::int64_t>(request.size())));
      EXPECT_TRUE((co_await readOne(*visitor.value)).ec);
      visitor.value->Close();
    });
  }
}

// A leg that ends in a failure ends the other one as a failure too: a
// reset on the plain leg cuts the TLS leg without its close alert, and a
// TLS leg cut short resets the plain one. A clean end stays clean.
TEST(Join, CarriesAnAbortToTheOtherLeg) {
  test::TestCa ca;
  test::CertOptions wanted;
  wanted.ipAddresses = {"127.0.0.1"};
  test::KeyPair cert = ca.Issue(wanted);
  ServerTlsOptions serverOptions;
  serverOptions.certPem = cert.cert;
  serverOptions.keyPem = cert.key;
  auto serverTls = NewServerTlsContext(serverOptions).value;
  ClientTlsOptions clientOptions;
  clientOptions.rootCerts = {ca.CertPem()};
  TlsConfig clientTls = NewClientTlsConfig(clientOptions, "127.0.0.1").value;

  // Says which peer ends and how. The outcome is then read at the opposite peer, because the join
  // has to carry it across.
  enum class End { kPlainPeerResets, kPlainPeerCloses, kTlsPeerAborts };
  struct Case {
    const char* what;
    End end;
    bool reset;  // the other peer sees a failure, not an end of stream
  };
  const std::vector<Case> cases = {
      {"reset on the plain leg", End::kPlainPeerResets, true},
      {"clean close on the plain leg", End::kPlainPeerCloses, false},
      {"TLS leg cut without its alert", End::kTlsPeerAborts, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Listener plainSide(ex, nullptr), tlsSide(ex, serverTls);
      auto plainPeer = co_await Dial(plainSide.Addr(), "vis", nullptr);
      auto tlsLeg = co_await Dial(tlsSide.Addr(), "pxy", &clientTls);
      EXPECT_FALSE(plainPeer.err || tlsLeg.err);
      if (plainPeer.err || tlsLeg.err) co_return;
      LoggedConnPtr plainLeg = co_await plainSide.accepted->async_receive(asio::use_awaitable);
      LoggedConnPtr tlsPeer = co_await tlsSide.accepted->async_receive(asio::use_awaitable);
      // The joined TLS leg is the client end; tlsPeer, the server end, belongs to the test.
      auto joined = startJoin(ex, plainLeg, tlsLeg.value);
      // Bytes both ways first: the TLS handshake is through.
      co_await plainPeer.value->Write(asio::buffer(std::string_view("up")));
      EXPECT_EQ(co_await readExactly(*tlsPeer, 2), "up");
      co_await tlsPeer->Write(asio::buffer(std::string_view("down")));
      EXPECT_EQ(co_await readExactly(*plainPeer.value, 4), "down");

      IoResult seen;
      if (c.end == End::kTlsPeerAborts) {
        // Abort drops the socket without a TLS close alert, so the join sees a cut stream and not
        // a proper end.
        tlsPeer->Abort();
        seen = co_await readOne(*plainPeer.value);
      } else {
        if (c.end == End::kPlainPeerResets) {
          plainPeer.value->Abort();
        } else {
          plainPeer.value->Close();
        }
        seen = co_await readOne(*tlsPeer);
      }
      EXPECT_TRUE(seen.ec);
      // Both sides are booleans: a clean close gives eof, so false must equal false, while a reset
      // or a missing close alert gives some other error and true must equal true.
      EXPECT_EQ(seen.ec != asio::error::eof, c.reset) << seen.ec.message();
      // Waited for before the peers are closed below, so it is the ending under test that finishes
      // the join and not the cleanup.
      co_await joined->async_receive(asio::use_awaitable);
      plainPeer.value->Close();
      tlsPeer->Close();
    });
  }
}

}  // namespace
}  // namespace holvo::conn
