#include "mux/session.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "conn/copy_buffer.h"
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
               bool accept = true, Windows answererWindows = smallWindows(), Heartbeat heartbeat = {}) {
  auto [a, b] = test::NewMemConnPair(ex);
  Pair p;
  p.openerConn = a;
  p.answererConn = b;
  p.opener = Session::New(a, Session::Role::kOpener, smallWindows(), {}, heartbeat);
  p.answerer = Session::New(
      b, Session::Role::kAnswerer, answererWindows,
      [ex, serve, accept](StreamConnPtr s) {
        if (accept) {
          s->Accept();
          asio::co_spawn(ex, serve(s), asio::detached);
        } else {
          s->Abort();
        }
      },
      heartbeat);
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

// Waits, a millisecond at a time, until done() holds.
asio::awaitable<void> until(std::function<bool()> done) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!done()) {
    tick.expires_after(milliseconds(1));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

TEST(MuxSession, StreamsThatAreNotReadHoldNoMoreThanTheBoundAndGetAllOnceRead) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Windows bounded = smallWindows();
    bounded.connection = 64 << 10;
    bounded.stream = 64 << 10;
    bounded.held = 128 << 10;
    std::map<std::string, StreamConnPtr> unread;  // by url, never read until the end
    auto p = startPair(
        ex,
        [&unread](StreamConnPtr s) -> asio::awaitable<void> {
          unread[s->RequestHeaders().at("url")] = s;
          co_return;
        },
        true, bounded);
    constexpr int kStreams = 8;
    std::vector<StreamConnPtr> opened;
    for (int i = 0; i < kStreams; ++i) {
      StreamConnPtr s = co_await open(p, "s" + std::to_string(i));
      if (!s) co_return;
      asio::co_spawn(ex, writeAll(s, pattern(bounded.stream, static_cast<char>('a' + i))), asio::detached);
      opened.push_back(s);
    }
    co_await until([&] { return p.answerer->Held() >= bounded.held; });
    // Round trips on the connection, each a chance for the opener to send
    // whatever window it was given back.
    for (int i = 0; i < 20; ++i) co_await open(p, "probe");
    EXPECT_LE(p.answerer->Held(), bounded.held + static_cast<std::size_t>(bounded.connection));
    // Read at last (all at once, as visitors would), every stream gets all
    // of its bytes.
    std::vector<std::string> got(kStreams);
    int done = 0;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            got[i] = co_await readSome(*unread.at("s" + std::to_string(i)), bounded.stream);
            ++done;
          },
          asio::detached);
    }
    co_await until([&] { return done == kStreams; });
    for (int i = 0; i < kStreams; ++i) {
      EXPECT_TRUE(got[i] == pattern(bounded.stream, static_cast<char>('a' + i))) << i << ": " << got[i].size();
    }
    EXPECT_EQ(p.answerer->Held(), 0u);
    p.opener->Close();
  });
}

// A connection whose writes take their time, as a socket's do when its
// buffer is full: each yields to the loop a few times before it takes the
// bytes, so that a writer told too early that its bytes went would have
// reused its buffer by then. It keeps every byte it wrote.
class SlowWrites final : public conn::Conn {
 public:
  explicit SlowWrites(conn::ConnPtr inner) : inner_(std::move(inner)) {}
  std::function<void(asio::const_buffer)> onWrite;  // called as each write begins
  std::string written;

  asio::awaitable<conn::IoResult> Read(asio::mutable_buffer b) override { return inner_->Read(b); }
  asio::awaitable<conn::IoResult> Write(asio::const_buffer b) override {
    if (onWrite) onWrite(b);
    for (int i = 0; i < 8; ++i) co_await asio::post(GetExecutor(), asio::use_awaitable);
    written.append(static_cast<const char*>(b.data()), b.size());
    co_return co_await inner_->Write(b);
  }
  void Close() override { inner_->Close(); }
  util::Error CloseRead() override { return inner_->CloseRead(); }
  std::string Id() const override { return inner_->Id(); }
  void SetType(std::string type) override { inner_->SetType(std::move(type)); }
  asio::ip::tcp::endpoint LocalAddr() const override { return inner_->LocalAddr(); }
  asio::ip::tcp::endpoint RemoteAddr() const override { return inner_->RemoteAddr(); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  log::PrefixLogger& GetLogger() override { return inner_->GetLogger(); }

 private:
  conn::ConnPtr inner_;
};

// A large write is framed from the writer's own buffer, which the writer
// takes back only once the connection has written those bytes: reused at
// once, even after a reset in the middle of the write, it never changes
// what goes out.
TEST(MuxSession, AWriterGetsItsBufferBackOnlyOnceItsBytesWent) {
  for (bool resetMidWrite : {false, true}) {
    SCOPED_TRACE(resetMidWrite ? "reset mid-write" : "whole");
    test::RunAsync([resetMidWrite](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [a, b] = test::NewMemConnPair(ex);
      auto slow = std::make_shared<SlowWrites>(a);
      Windows big;  // room for every write at once: no wait for the peer's window
      auto opener = Session::New(slow, Session::Role::kOpener, big);
      std::string received;
      bool receiverDone = false;
      auto answerer = Session::New(b, Session::Role::kAnswerer, big, [&, ex](StreamConnPtr s) {
        s->Accept();
        asio::co_spawn(
            ex,
            [&, s]() -> asio::awaitable<void> {
              received = co_await readSome(*s, 3 * conn::CopyBuffer::kSize);
              receiverDone = true;
            },
            asio::detached);
      });
      asio::co_spawn(ex, opener->Run(), asio::detached);
      asio::co_spawn(ex, answerer->Run(), asio::detached);
      auto opened = co_await opener->Open(connectTo("x"), milliseconds(5000));
      CO_ASSERT_NO_ERR(opened.err);
      StreamConnPtr s = opened.value;

      const std::size_t size = conn::CopyBuffer::kSize;
      if (resetMidWrite) {
        // Once the first payload is on its way.
        slow->onWrite = [&](asio::const_buffer b) {
          if (b.size() >= size / 2) s->Abort();
        };
      }
      std::string buffer(size, '\0'), expected;
      for (char fill : {'a', 'b', 'c'}) {
        std::memset(buffer.data(), fill, size);
        conn::IoResult w = co_await s->Write(asio::buffer(buffer));
        std::memset(buffer.data(), 'x', size);  // the writer's buffer is its own again
        if (w.ec) break;
        expected.append(size, fill);
      }
      if (resetMidWrite) {
        // The write under way went whole, the later ones failed; nothing
        // the writer put in its buffer since went out.
        EXPECT_TRUE(expected == std::string(size, 'a')) << expected.size();
        EXPECT_NE(slow->written.find(std::string(size, 'a')), std::string::npos);
        for (char later : {'b', 'c', 'x'}) {
          EXPECT_EQ(slow->written.find(std::string(1024, later)), std::string::npos) << later;
        }
      } else {
        co_await until([&] { return receiverDone; });
        EXPECT_TRUE(received == expected) << received.size();
      }
      opener->Close();
      answerer->Close();
    });
  }
}

// A peer that writes HTTP/2 frames by hand, so that it can break the rules
// an HTTP/2 library keeps.
namespace raw {

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f.push_back(static_cast<char>(payload.size() >> shift));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & 0xff));
  return f + payload;
}

// A CONNECT request's header block: each header a literal without
// indexing, new name, no Huffman coding (all strings short).
std::string connectRequest(std::uint32_t stream) {
  std::string block;
  for (auto [name, value] : {std::pair<std::string, std::string>{":method", "CONNECT"},
                             {":authority", "visitor:0"},
                             {"url", "http://a.example"}}) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  }
  return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, stream, block);
}

struct Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
  std::uint32_t word(std::size_t at) const {
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4 && i < payload.size(); ++i) v = v << 8 | static_cast<std::uint8_t>(payload[i]);
    return v;
  }
  // RST_STREAM's error code, or GOAWAY's.
  std::uint32_t errorCode() const { return type == NGHTTP2_GOAWAY ? word(4) : word(0); }
};

// Reads frames from c until one satisfies stop; the frames read, the last
// one satisfying it unless the connection ended first.
asio::awaitable<std::vector<Frame>> readUntil(conn::Conn& c, std::function<bool(const Frame&)> stop) {
  std::vector<Frame> frames;
  std::string in;
  char buf[16384];
  for (;;) {
    while (in.size() >= 9) {
      std::size_t len = static_cast<std::uint8_t>(in[0]) << 16 | static_cast<std::uint8_t>(in[1]) << 8 |
                        static_cast<std::uint8_t>(in[2]);
      if (in.size() < 9 + len) break;
      Frame f;
      f.type = static_cast<std::uint8_t>(in[3]);
      f.flags = static_cast<std::uint8_t>(in[4]);
      f.stream = Frame{0, 0, 0, in.substr(5, 4)}.word(0) & 0x7fffffff;
      f.payload = in.substr(9, len);
      in.erase(0, 9 + len);
      frames.push_back(f);
      if (stop(f)) co_return frames;
    }
    conn::IoResult r = co_await c.Read(asio::buffer(buf));
    in.append(buf, r.n);
    if (r.ec) co_return frames;
  }
}

}  // namespace raw

TEST(MuxSession, APeerThatBreaksTheLimitsIsRefused) {
  struct Case {
    const char* name;
    std::uint32_t maxStreams;
    int requests;          // CONNECT requests, on streams 1, 3, 5, ...
    std::size_t dataOnFirst;  // then this many bytes of DATA on stream 1, in 16 KiB frames
    std::uint32_t refusal;    // the error code of the RST_STREAM or GOAWAY expected
    std::size_t accepted;     // streams that reach the program
  };
  const Case cases[] = {
      {"more streams than allowed", 2, 3, 0, 0, 2},
      {"more bytes than the stream's window", 16, 1, (64 << 10) + (16 << 10), NGHTTP2_FLOW_CONTROL_ERROR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunAsync([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [peer, ours] = test::NewMemConnPair(ex);
      Windows w = smallWindows();
      w.stream = 64 << 10;
      w.maxStreams = c.maxStreams;
      std::vector<StreamConnPtr> accepted;
      auto session = Session::New(ours, Session::Role::kAnswerer, w, [&accepted](StreamConnPtr s) {
        s->Accept();
        accepted.push_back(s);
      });
      asio::co_spawn(ex, session->Run(), asio::detached);

      co_await peer->Write(asio::buffer(std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                                        raw::frame(NGHTTP2_SETTINGS, 0, 0, "")));
      // Our settings apply once the peer acknowledged them.
      co_await raw::readUntil(*peer, [](const raw::Frame& f) {
        return f.type == NGHTTP2_SETTINGS && !(f.flags & NGHTTP2_FLAG_ACK);
      });
      std::string out = raw::frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "");
      for (int i = 0; i < c.requests; ++i) out += raw::connectRequest(1 + 2 * i);
      for (std::size_t sent = 0; sent < c.dataOnFirst; sent += 16 << 10) {
        out += raw::frame(NGHTTP2_DATA, 0, 1, std::string(16 << 10, 'x'));
      }
      co_await peer->Write(asio::buffer(out));
      auto frames = co_await raw::readUntil(*peer, [](const raw::Frame& f) {
        return f.type == NGHTTP2_RST_STREAM || f.type == NGHTTP2_GOAWAY;
      });
      if (frames.empty()) {
        ADD_FAILURE() << "the connection ended without a word";
        co_return;
      }
      const raw::Frame& last = frames.back();
      EXPECT_TRUE(last.type == NGHTTP2_RST_STREAM || last.type == NGHTTP2_GOAWAY) << int(last.type);
      if (c.maxStreams < static_cast<std::uint32_t>(c.requests)) {
        // The stream beyond the limit is refused, or the connection ends.
        if (last.type == NGHTTP2_RST_STREAM) {
          EXPECT_EQ(last.stream, 1u + 2 * c.maxStreams);
          EXPECT_EQ(last.errorCode(), static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
        } else {
          EXPECT_EQ(last.errorCode(), static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
        }
      } else {
        EXPECT_EQ(last.errorCode(), c.refusal);
      }
      EXPECT_EQ(accepted.size(), c.accepted);
      // What we hold is what the window allowed, not what the peer sent.
      EXPECT_LE(session->Held(), static_cast<std::size_t>(w.stream));
      session->Close();
    });
  }
}

TEST(MuxSession, AHeartbeatEndsASilentConnection) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [silent, ours] = test::NewMemConnPair(ex);  // nothing ever comes from silent
    auto session = Session::New(ours, Session::Role::kAnswerer, smallWindows(), {},
                                Heartbeat{milliseconds(5), milliseconds(50)});
    util::Error why = co_await session->Run();
    EXPECT_TRUE(session->Ended());
    EXPECT_NE(why.Message().find("PING"), std::string::npos) << why.Message();
    (void)silent;
  });
}

TEST(MuxSession, AHeartbeatKeepsAConnectionWhosePeerAnswers) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Many PINGs, each answered well within the timeout, and nothing else
    // on the connection: over many timeouts' time it stays up.
    const Heartbeat beat{milliseconds(1), milliseconds(20)};
    auto p = startPair(ex, [](StreamConnPtr s) -> asio::awaitable<void> { co_await echo(s); }, true, smallWindows(),
                       beat);
    co_await until([&] { return p.answerer->PingsAnswered() >= 20 || p.answerer->Ended() || p.opener->Ended(); });
    EXPECT_FALSE(p.answerer->Ended());
    EXPECT_FALSE(p.opener->Ended());
    StreamConnPtr s = co_await open(p);
    if (!s) co_return;
    co_await s->Write(asio::buffer(std::string("ping")));
    EXPECT_EQ(co_await readSome(*s, 4), "ping");
    p.opener->Close();
  });
}

}  // namespace
}  // namespace holvo::mux
