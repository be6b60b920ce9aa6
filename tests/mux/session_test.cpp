#include "mux/session.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <string>

#include "conn/join.h"
#include "mux/stream_conn.h"
#include "support/mem_conn.h"
#include "support/run_async.h"

namespace holvo::mux {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Small windows, so that a few hundred KiB already run into them.
Windows smallWindows() {
  Windows w;
  w.connection = 256 << 10;
  w.stream = 64 << 10;
  w.outbox = 16 << 10;
  return w;
}

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 + i / 251);
  return s;
}

// An opener and an answerer over an in-memory connection; the answerer
// hands each accepted stream to `serve`.
struct Pair {
  std::shared_ptr<Session> opener, answerer;
  test::MemConnPtr openerConn, answererConn;
};

Pair startPair(asio::any_io_executor ex, std::function<asio::awaitable<void>(StreamConnPtr)> serve,
               bool accept = true) {
  auto [a, b] = test::NewMemConnPair(ex);
  Pair p;
  p.openerConn = a;
  p.answererConn = b;
  p.opener = Session::New(a, Session::Role::kOpener, smallWindows());
  p.answerer = Session::New(b, Session::Role::kAnswerer, smallWindows(), [ex, serve, accept](StreamConnPtr s) {
    if (accept) {
      s->Accept();
      asio::co_spawn(ex, serve(s), asio::detached);
    } else {
      s->Abort();
    }
  });
  asio::co_spawn(ex, p.opener->Run(), asio::detached);
  asio::co_spawn(ex, p.answerer->Run(), asio::detached);
  return p;
}

Headers connectTo(std::string url) { return {{":authority", "visitor:0"}, {"url", std::move(url)}}; }

asio::awaitable<void> echo(StreamConnPtr s) {
  co_await conn::Copy(*s, *s);
  s->Close();
}

// Reads until n bytes came or the stream failed.
asio::awaitable<std::string> readSome(conn::Conn& c, std::size_t n, boost::system::error_code* end = nullptr) {
  std::string out;
  char buf[8192];
  while (out.size() < n) {
    conn::IoResult r = co_await c.Read(asio::buffer(buf, std::min(sizeof buf, n - out.size())));
    out.append(buf, r.n);
    if (r.ec) {
      if (end) *end = r.ec;
      break;
    }
  }
  co_return out;
}

asio::awaitable<void> writeAll(StreamConnPtr s, std::string bytes) { co_await s->Write(asio::buffer(bytes)); }

asio::awaitable<StreamConnPtr> open(Pair& p, std::string url = "http://a.example") {
  auto opened = co_await p.opener->Open(connectTo(std::move(url)), milliseconds(5000));
  EXPECT_FALSE(opened.err) << opened.err.Message();
  co_return opened.value;
}

TEST(MuxSession, CarriesAMebibyteEachWayAndTheRequestHeaders) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::string seenUrl;
    auto p = startPair(ex, [&seenUrl](StreamConnPtr s) -> asio::awaitable<void> {
      seenUrl = s->RequestHeaders().at("url");
      co_await echo(s);
    });
    StreamConnPtr s = co_await open(p);
    if (!s) co_return;
    const std::string sent = pattern(1 << 20, 'a');
    asio::co_spawn(ex, writeAll(s, sent), asio::detached);
    std::string got = co_await readSome(*s, sent.size());
    EXPECT_EQ(seenUrl, "http://a.example");
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    p.opener->Close();
  });
}

TEST(MuxSession, AStreamWhoseReaderStopsHoldsUpNoOther) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = startPair(ex, [](StreamConnPtr s) -> asio::awaitable<void> {
      if (s->RequestHeaders().at("url") == "stalled") {
        // Sends far more than the windows hold and never reads.
        co_await writeAll(s, pattern(4 << 20, 's'));
        co_return;
      }
      co_await echo(s);
    });
    StreamConnPtr stalled = co_await open(p, "stalled");
    StreamConnPtr moving = co_await open(p, "moving");
    if (!stalled || !moving) co_return;
    const std::string sent = pattern(2 << 20, 'm');
    asio::co_spawn(ex, writeAll(moving, sent), asio::detached);
    std::string got = co_await readSome(*moving, sent.size());
    EXPECT_TRUE(got == sent) << got.size();
    // The stalled stream's bytes wait for it, bounded by its window.
    std::string first = co_await readSome(*stalled, 1000);
    EXPECT_EQ(first, pattern(4 << 20, 's').substr(0, 1000));
    p.opener->Close();
  });
}

TEST(MuxSession, ResetsAreCarriedBothWays) {
  struct Case {
    const char* name;
    bool openerAborts;
  };
  for (Case c : {Case{"opener aborts", true}, Case{"answerer aborts", false}}) {
    SCOPED_TRACE(c.name);
    test::RunAsync([c](asio::any_io_executor ex) -> asio::awaitable<void> {
      boost::system::error_code answererEnd;
      bool answererDone = false;
      asio::steady_timer done(ex, asio::steady_timer::time_point::max());
      auto p = startPair(ex, [&, c](StreamConnPtr s) -> asio::awaitable<void> {
        co_await s->Write(asio::buffer(std::string("hello")));
        if (!c.openerAborts) {
          co_await readSome(*s, 1);  // the opener has the greeting
          s->Abort();
          co_return;
        }
        co_await readSome(*s, 1 << 20, &answererEnd);
        answererDone = true;
        done.cancel();
      });
      StreamConnPtr s = co_await open(p);
      if (!s) co_return;
      EXPECT_EQ(co_await readSome(*s, 5), "hello");
      if (c.openerAborts) {
        s->Abort();
        while (!answererDone) co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(answererEnd, asio::error::connection_reset);
      } else {
        co_await s->Write(asio::buffer(std::string("!")));
        boost::system::error_code end;
        co_await readSome(*s, 1 << 20, &end);
        EXPECT_EQ(end, asio::error::connection_reset);
      }
      p.opener->Close();
    });
  }
}

TEST(MuxSession, ItsEndResetsEveryOpenStreamAndRefusesNewOnes) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = startPair(ex, [](StreamConnPtr s) -> asio::awaitable<void> { co_await echo(s); });
    StreamConnPtr a = co_await open(p), b = co_await open(p);
    if (!a || !b) co_return;
    EXPECT_EQ(p.opener->OpenStreams(), 2u);
    p.openerConn->Close();  // the connection dies under both
    for (auto& s : {a, b}) {
      boost::system::error_code end;
      co_await readSome(*s, 1, &end);
      EXPECT_EQ(end, asio::error::connection_reset);
    }
    auto again = co_await p.opener->Open(connectTo("x"), milliseconds(5000));
    EXPECT_TRUE(again.err);
  });
}

TEST(MuxSession, AStreamTheAnswererRefusesFailsToOpen) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = startPair(ex, [](StreamConnPtr) -> asio::awaitable<void> { co_return; }, false);
    auto opened = co_await p.opener->Open(connectTo("x"), milliseconds(5000));
    EXPECT_TRUE(opened.err);
    EXPECT_FALSE(p.opener->Ended());
    p.opener->Close();
  });
}

}  // namespace
}  // namespace holvo::mux
