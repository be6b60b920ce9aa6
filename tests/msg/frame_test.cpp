/*
 * Runs the message framing over in-memory connections: an 8-byte little-endian length, then a JSON
 * envelope. The local frame() builds frames without the code under test, so wrong lengths and
 * broken bodies can be made at will. Write tests compare what drain() collects at the other end;
 * read tests look at the message, the error or the captured log lines. The sender has to be closed
 * before drain() is called, since drain() returns only when a read reports an error.
 */
#include "msg/frame.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "log/logger.h"
#include "msg/unpack.h"
#include "support/mem_conn.h"
#include "support/run_async.h"

namespace holvo::msg {
namespace {

namespace asio = boost::asio;
using test::MemConnOptions;
using test::NewMemConnPair;
using test::RunAsync;

// Takes the length apart from the body so that a test can announce a length the body does not
// have. The lowest byte goes first: 28 becomes 0x1c and seven zero bytes. The cast to unsigned
// comes before the shift, so -1 gives eight 0xff bytes.
std::string frame(std::int64_t length, std::string_view body) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(static_cast<std::uint64_t>(length) >> (8 * i));
  out += body;
  return out;
}
std::string frame(std::string_view body) { return frame(static_cast<std::int64_t>(body.size()), body); }

// Everything that arrives on the peer until it closes.
asio::awaitable<std::string> drain(conn::Conn& c) {
  std::string out;
  char buf[256];
  for (;;) {
    auto r = co_await c.Read(asio::buffer(buf));
    // Appended before the error is looked at, so bytes that come together with the end of the
    // stream are kept.
    out.append(buf, r.n);
    if (r.ec) co_return out;
  }
}

// Feeds bytes to ReadMsg, then ends the stream; the reader takes at most
// `chunk` bytes per read (0: no limit) and fails its n-th read (0: never).
asio::awaitable<util::Result<std::optional<Message>>> readBytes(asio::any_io_executor ex, std::string bytes,
                                                                 std::size_t chunk = 0, int failAt = 0) {
  MemConnOptions reader;
  reader.maxReadChunk = chunk;
  reader.failOperation = failAt;
  auto [writer, conn] = NewMemConnPair(ex, {}, reader);
  // Write and close both come before the first read, so a frame shorter than its length meets the
  // end of the stream instead of waiting for more.
  co_await writer->Write(asio::buffer(bytes));
  writer->Close();
  co_return co_await ReadMsg(*conn);
}

TEST(WriteMsg, PutsLengthAndEnvelopeOnTheWire) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = NewMemConnPair(ex);
    EXPECT_FALSE(co_await WriteMsg(*a, Ping{}));
    EXPECT_FALSE(co_await WriteMsg(*a, Pong{}));
    a->Close();
    // 0x1c is 28, the size of each envelope. The count of 8 is needed because the string
    // constructor would otherwise stop at the first zero byte.
    const std::string want = std::string("\x1c\0\0\0\0\0\0\0", 8) + R"({"Type":"Ping","Payload":{}})" +
                             std::string("\x1c\0\0\0\0\0\0\0", 8) + R"({"Type":"Pong","Payload":{}})";
    EXPECT_EQ(co_await drain(*b), want);
  });
}

TEST(WriteMsg, MasksCredentialsInTheLogButNotOnTheWire) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    log::Capture logs(log::Level::Debug);
    auto [a, b] = NewMemConnPair(ex);
    Auth auth{"2", "3.0", "alice", "s3cret", "linux", "amd64", "idofauth"};
    ReqTunnel req{"", "", "http", "", "", "bob:hunter2", 0};
    // A client id lets its holder register proxy connections.
    AuthResp resp{"2", "3.0", "idofresp", ""};
    RegProxy reg{"idofreg"};
    EXPECT_FALSE(co_await WriteMsg(*a, auth));
    EXPECT_FALSE(co_await WriteMsg(*a, req));
    EXPECT_FALSE(co_await WriteMsg(*a, resp));
    EXPECT_FALSE(co_await WriteMsg(*a, reg));
    a->Close();
    EXPECT_EQ(co_await drain(*b), frame(Pack(auth)) + frame(Pack(req)) + frame(Pack(resp)) + frame(Pack(reg)));
    // The loop checks nothing when no line matches, so these flags prove that the lines for Auth
    // and ReqTunnel were there and still named their types.
    bool sawAuth = false, sawReq = false;
    for (const auto& r : logs.Records()) {
      if (r.message.find("Writing message: ") == std::string::npos) continue;
      EXPECT_EQ(r.message.find(a->Id()), 1u) << r.message;  // "[mem:..] Writing ..."
      for (const char* secret : {"alice", "s3cret", "bob", "hunter2", "idofauth", "idofresp", "idofreg"}) {
        EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
      }
      sawAuth = sawAuth || r.message.find(R"("Type":"Auth")") != std::string::npos;
      sawReq = sawReq || r.message.find(R"("Type":"ReqTunnel")") != std::string::npos;
    }
    EXPECT_TRUE(sawAuth && sawReq);
  });
}

TEST(ReadMsg, MasksSecretsInTheLog) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    log::Capture logs(log::Level::Debug);
    auto [a, b] = NewMemConnPair(ex);
    AuthResp resp{"2", "3.0", "idofresp", ""};
    resp.MuxToken = "tokenofmux";
    EXPECT_FALSE(co_await WriteMsg(*a, resp));
    a->Close();
    auto read = co_await ReadMsg(*b);
    EXPECT_FALSE(read.err) << read.err.Message();
    EXPECT_TRUE(read.value && std::get<AuthResp>(*read.value).ClientId == "idofresp");  // masked in the log only
    bool sawRead = false;
    for (const auto& r : logs.Records()) {
      if (r.message.find("Read message ") == std::string::npos) continue;
      sawRead = true;
      EXPECT_EQ(r.message.find("idofresp"), std::string::npos) << r.message;
      EXPECT_EQ(r.message.find("tokenofmux"), std::string::npos) << r.message;
      EXPECT_NE(r.message.find(R"("Type":"AuthResp")"), std::string::npos) << r.message;
    }
    EXPECT_TRUE(sawRead);
  });
}

// A frame is one write: a failed write leaves nothing of it on the wire,
// and a frame before it arrives whole.
TEST(WriteMsg, WritesEachFrameInOneWrite) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = NewMemConnPair(ex, {.failOperation = 1});
    EXPECT_TRUE(co_await WriteMsg(*a, Ping{}));
    a->Close();
    EXPECT_EQ(co_await drain(*b), "");

    // Here the second operation on c fails. Were length and body written separately, the body of
    // the Ping would be that operation and the first WriteMsg would already fail; with one write
    // per frame it is the Pong that is lost.
    auto [c, d] = NewMemConnPair(ex, {.failOperation = 2});
    EXPECT_FALSE(co_await WriteMsg(*c, Ping{}));
    EXPECT_TRUE(co_await WriteMsg(*c, Pong{}));
    c->Close();
    EXPECT_EQ(co_await drain(*d), frame(Pack(Ping{})));
  });
}

// Bytes written behind a frame go out with it, and the reader finds them
// after the frame (a visitor's request head behind StartProxy).
TEST(WriteMsg, PutsTheBytesAfterTheFrameInTheSameWrite) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    // If head went out in a write of its own, that would be the second operation and the call with
    // StartProxy would fail.
    auto [a, b] = NewMemConnPair(ex, {.failOperation = 2});
    StartProxy start("http://a", "127.0.0.1:1");
    EXPECT_FALSE(co_await WriteMsg(*a, start, head));
    EXPECT_TRUE(co_await WriteMsg(*a, Ping{}, head)) << "the second write fails";
    a->Close();

    StartProxy got;
    EXPECT_FALSE(co_await ReadMsgInto(*b, got));
    EXPECT_EQ(Pack(got), Pack(start));
    // Holds only if ReadMsgInto stops exactly at the end of the frame; bytes it had read ahead
    // would be missing here.
    EXPECT_EQ(co_await drain(*b), head);
  });
}

// Frames as the server might send them. `want` is the message packed again
// (empty when none is expected), `err` a part of the error (empty for none).
TEST(ReadMsg, Frames) {
  struct Case {
    std::string name, bytes, want, err;
  };
  const std::string ping = Pack(Ping{});
  // A length of kMaxFrameLength, 1048576, is itself allowed: it passes the check and fails only on
  // the missing body, while one more is refused outright. A length of 0 passes too and fails
  // later, as an empty body is no JSON. Field names match in any case (url fills Url), type names
  // do not. A null payload is neither an error nor a message, so want and err are both empty.
  const Case cases[] = {
      {"ping", frame(ping), ping, ""},
      {"other case", frame(R"({"Type":"NewTunnel","Payload":{"url":"http://a"}})"), Pack(NewTunnel{"", "http://a", "", ""}),
       ""},
      {"null payload", frame(R"({"Type":"Pong","Payload":null})"), "", ""},
      {"lower-case type", frame(R"({"Type":"ping","Payload":{}})"), "", "Unsupported message type ping"},
      {"empty body", frame(""), "", "json:"},
      {"negative length", frame(-1, ping), "", "Invalid message length -1"},
      {"huge length", frame(std::int64_t{1} << 40, ping), "", "Invalid message length 1099511627776"},
      {"just too long", frame(kMaxFrameLength + 1, ping), "", "Invalid message length 1048577"},
      {"longest allowed, cut", frame(kMaxFrameLength, ping), "",
       "Expected to read 1048576 bytes, but only read 28"},
      {"cut body", frame(40, ping), "", "Expected to read 40 bytes, but only read 28"},
      {"no body", frame(5, ""), "", "Expected to read 5 bytes, but only read 0"},
      {"cut length", std::string("\x1c\0\0", 3), "", "End of file"},
      {"nothing", "", "", "End of file"},
  };
  for (const auto& c : cases) {
    // 0 leaves reads unlimited, 1 hands out a single byte at a time; the outcome, down to the byte
    // counts in the errors, must not depend on how the stream is split.
    for (std::size_t chunk : {0, 1}) {
      SCOPED_TRACE(c.name + (chunk ? " (byte by byte)" : ""));
      RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [m, err] = co_await readBytes(ex, c.bytes, chunk);
        if (c.err.empty()) {
          EXPECT_FALSE(err) << err.Message();
        } else {
          EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
        }
        EXPECT_EQ(m ? Pack(*m) : "", c.want);
      });
    }
  }
}

// Frames as holvod reads them: a bound of its own, a body that did not
// decode told from a connection that failed, and no secret in the debug
// lines whether the body decodes or not.
TEST(ReadFrame, BoundsUndecodableBodiesAndMaskedLines) {
  struct Case {
    std::string name, bytes;
    std::int64_t maxLength;
    bool undecodable;
    std::string type, err;  // the message's type (empty: none), a part of the error
  };
  Auth auth{"2", "3.0", "alice", "s3cret", "linux", "amd64", "idofauth"};
  const std::string ping = Pack(Ping{});
  // undecodable is expected only where the whole body arrived but did not decode. A field of the
  // wrong type still yields the message, so type is ReqTunnel beside the error; cut JSON yields
  // none. The bound is the caller's: 28 bytes are refused against 10, though far below
  // kMaxFrameLength.
  const Case cases[] = {
      {"decodes", frame(Pack(auth)), kMaxFrameLength, false, "Auth", ""},
      {"a field of the wrong type",
       frame(R"({"Type":"ReqTunnel","Payload":{"ReqId":"r1","HttpAuth":"bob:hunter2","RemotePort":"x"}})"),
       kMaxFrameLength, true, "ReqTunnel", "RemotePort"},
      {"cut JSON", frame(R"({"Type":"Auth","Payload":{"User":"alice","Password":"s3cret")"), kMaxFrameLength,
       true, "", "json:"},
      {"over its bound", frame(ping), 10, false, "",
       "Invalid message length 28: must be between 0 and 10 bytes"},
      {"cut body", frame(40, ping), kMaxFrameLength, false, "",
       "Expected to read 40 bytes, but only read 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      log::Capture logs(log::Level::Debug);
      auto [writer, reader] = NewMemConnPair(ex);
      co_await writer->Write(asio::buffer(c.bytes));
      writer->Close();
      Frame got = co_await ReadFrame(*reader, c.maxLength);
      EXPECT_EQ(got.undecodable, c.undecodable);
      EXPECT_EQ(got.message ? std::string(TypeName(*got.message)) : "", c.type);
      if (c.err.empty()) {
        EXPECT_FALSE(got.err) << got.err.Message();
      } else {
        EXPECT_NE(got.err.Message().find(c.err), std::string::npos) << got.err.Message();
      }
      // Checked for the failing cases too: JSON that cannot be parsed still contains the password,
      // so it must not be logged as it came.
      for (const auto& r : logs.Records()) {
        for (const char* secret : {"alice", "s3cret", "hunter2", "idofauth"}) {
          EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
        }
      }
    });
  }
}

TEST(ReadMsg, LogsTheFrameAtDebugLevel) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    log::Capture logs(log::Level::Debug);
    auto [m, err] = co_await readBytes(ex, frame(Pack(Ping{})));
    EXPECT_FALSE(err);
    EXPECT_TRUE(logs.Contains(log::Level::Debug, "Waiting to read message"));
    EXPECT_TRUE(logs.Contains(log::Level::Debug, "Reading message with length: 28"));
    EXPECT_TRUE(logs.Contains(log::Level::Debug, R"(Read message {"Type":"Ping","Payload":{}})"));
  });
}

TEST(ReadMsg, AnUnsupportedFrameIsConsumedWhole) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = NewMemConnPair(ex);
    // Both frames are on the wire before the first read. If the error for Nope left part of its
    // body unread, the second ReadMsg would take those bytes for a length.
    std::string bytes = frame(R"({"Type":"Nope","Payload":{"x":1}})") + frame(Pack(StartProxy{"u", "c"}));
    co_await a->Write(asio::buffer(bytes));
    auto first = co_await ReadMsg(*b);
    EXPECT_EQ(first.err.Message(), "Unsupported message type Nope");
    auto second = co_await ReadMsg(*b);
    EXPECT_FALSE(second.err);
    EXPECT_EQ(second.value ? Pack(*second.value) : "", Pack(StartProxy{"u", "c"}));
  });
}

TEST(ReadMsgInto, FillsTheExpectedRecord) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a, b] = NewMemConnPair(ex);
    // A NewTunnel frame is read into a StartProxy: the type is not compared and fields are matched
    // by name. Url is filled, while ClientAddr does not occur in the payload and keeps its value.
    co_await WriteMsg(*a, NewTunnel{"r", "tcp://t:1", "tcp", ""});
    std::string null = frame(R"({"Type":"StartProxy","Payload":null})");
    co_await a->Write(asio::buffer(null));
    a->Close();

    StartProxy sp{"", "1.2.3.4"};
    EXPECT_FALSE(co_await ReadMsgInto(*b, sp));
    EXPECT_EQ(sp.Url, "tcp://t:1");
    EXPECT_EQ(sp.ClientAddr, "1.2.3.4");
    sp = StartProxy{"keep", "me"};
    EXPECT_FALSE(co_await ReadMsgInto(*b, sp));
    EXPECT_EQ(sp.Url, "keep");
    EXPECT_EQ(sp.ClientAddr, "me");
    EXPECT_TRUE(co_await ReadMsgInto(*b, sp));  // end of stream
  });
}

TEST(ReadMsg, EveryCutOfAFrameFails) {
  const std::string whole = frame(Pack(Auth{"2", "3.0", "u", "p", "linux", "amd64", "id"}));
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Runs from no bytes at all to one byte short of the frame, which covers cuts inside the
    // length, right after it (cut 8) and throughout the body.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      auto [m, err] = co_await readBytes(ex, whole.substr(0, cut));
      EXPECT_TRUE(err) << "cut at " << cut;
    }
    auto [m, err] = co_await readBytes(ex, whole, 3);
    EXPECT_FALSE(err) << err.Message();
  });
}

TEST(ReadMsg, FailingConnections) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // At 16 bytes per read this frame of 36 bytes takes three reads (8 for the length, then 16 and
    // 12 of the body), so each n hits a read that is needed.
    for (int n = 1; n <= 3; ++n) {
      std::string bytes = frame(Pack(Ping{}));
      auto [m, err] = co_await readBytes(ex, bytes, 16, n);
      EXPECT_NE(err.Message().find("reset"), std::string::npos) << n << ": " << err.Message();
      EXPECT_FALSE(m);
    }
  });
}

// Mutated frames either fail or decode to a message that survives a round
// trip; none may crash or hang the reader. (A byte that is not UTF-8 is
// packed as the escape \ufffd and comes back as the character itself.)
TEST(ReadMsg, MutatedFrames) {
  const std::vector<std::string> seeds = {
      Pack(Ping{}),
      Pack(ReqTunnel{"c", "r", "http", "h.example", "sub", "u:p", 8080}),
      Pack(Auth{"2", "3.0", "u", "p", "linux", "amd64", "<id>&"}),
      R"({"type":"newtunnel","payload":{"url":"x\u00e9","Error":null}})",
  };
  // The fixed seed gives the same mutations on each run. Raw output with % keeps it so across
  // libraries, where the standard distributions may differ.
  std::mt19937 rng(20240601);
  const char interesting[] = "{}[]\":,\\0123456789-.eEnulltrue \x00\xff\xc3";
  RunAsync([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    int decoded = 0;
    for (int i = 0; i < 20000; ++i) {
      // Mostly a mutated body behind its true length; sometimes a mutated
      // frame, length included.
      bool wholeFrame = rng() % 4 == 0;
      std::string bytes = wholeFrame ? frame(seeds[i % seeds.size()]) : seeds[i % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 3);
      // An erase or a cut can leave the string empty; stopping then keeps the % below from
      // dividing by zero.
      for (int e = 0; e < edits && !bytes.empty(); ++e) {
        std::size_t at = rng() % bytes.size();
        char c = rng() % 2 ? interesting[rng() % (sizeof interesting - 1)] : static_cast<char>(rng());
        switch (rng() % 4) {
          case 0: bytes[at] = c; break;
          case 1: bytes.insert(bytes.begin() + at, c); break;
          case 2: bytes.erase(at, 1); break;
          case 3: bytes.resize(at); break;
        }
      }
      // Framed after the edits, so the length is true and the mutation reaches the JSON decoder
      // instead of failing as a bad length.
      if (!wholeFrame) bytes = frame(bytes);
      auto [m, err] = co_await readBytes(ex, bytes, 1 + rng() % 64);
      if (err || !m) continue;
      ++decoded;
      std::string packed = Pack(*m);
      auto again = Unpack(packed);
      EXPECT_FALSE(again.err) << packed;
      std::string repacked = again.value ? Pack(*again.value) : "";
      // The three bytes are U+FFFD in UTF-8. Putting the escape back makes repacked comparable
      // with packed, and the loop ends because the replacement contains no such bytes.
      for (std::size_t at; (at = repacked.find("\xef\xbf\xbd")) != std::string::npos;) {
        repacked.replace(at, 3, "\\ufffd");
      }
      EXPECT_EQ(repacked, packed);
    }
    // The mutations must leave enough frames readable for the round trip to
    // be exercised at all.
    EXPECT_GT(decoded, 1000) << "of 20000";
    // 20 000 frames take seconds under the sanitizers on a loaded machine:
    // the bound only guards against a hang.
  }, {.limit = std::chrono::seconds(120)});
}

}  // namespace
}  // namespace holvo::msg
