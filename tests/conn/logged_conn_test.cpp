/*
 * Tests the logged connection over real loopback sockets: how its id is formed and put before log
 * messages, how dialling fails, and how Close, Abort and CloseRead look from both ends. A log
 * capture is set up before dialling where records matter, and exact counts of them show that an
 * event was logged once. Most tests run as a coroutine against an echo server or a raw accepted
 * socket. The last one steps two event loops by hand, because its result depends on which loop
 * runs first.
 */
#include "conn/logged_conn.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "conn/conn_fixture.h"
#include "conn/dial.h"
#include "log/logger.h"
#include "util/format.h"

namespace holvo::conn {
namespace {

using namespace holvo::conn::testing;
using boost::asio::ip::tcp;

// Counts records whose level and whole message match, so a duplicate is noticed as well as a
// missing one.
int countRecords(const log::Capture& capture, log::Level level, const std::string& message) {
  int n = 0;
  for (const auto& r : capture.Records()) n += (r.level == level && r.message == message);
  return n;
}

TEST(LoggedConnTest, IdsPrefixesAndRenaming) {
  asio::io_context ioc;
  auto server = StartEchoServer(ioc);
  log::Capture capture(log::Level::Debug);
  test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
    auto a = co_await Dial(server->Addr(), "ctl", nullptr);
    CO_ASSERT_NO_ERR(a.err);
    auto b = co_await Dial(server->Addr(), "ctl", nullptr);
    CO_ASSERT_NO_ERR(b.err);

    // Lower-case hex of a number below 2^31, no leading zeros.
    std::regex idForm("ctl:(0|[1-9a-f][0-9a-f]{0,7})");
    for (const auto& conn : {a.value, b.value}) {
      std::smatch m;
      // Kept in a variable because the match results point into this string and are used after the
      // match.
      std::string id = conn->Id();
      CO_ASSERT_TRUE(std::regex_match(id, m, idForm));
      EXPECT_LE(std::stoull(m[1].str(), nullptr, 16), 0x7fffffffull);
      EXPECT_EQ(
          1, countRecords(capture, log::Level::Debug, "[" + id + "] New connection to: " + server->Addr()));
    }
    EXPECT_NE(a.value->Id(), b.value->Id());

    // Skips the four characters of "ctl:" and leaves the hex number, which renaming must not
    // change.
    std::string number = a.value->Id().substr(4);
    a.value->Info("hello %d", 7);
    // The rename is logged under the new id and names the old one, so the two can be linked in a
    // log. Records written earlier keep their old prefix.
    a.value->SetType("pxy");
    EXPECT_EQ("pxy:" + number, a.value->Id());
    a.value->Info("after");
    EXPECT_EQ(1, countRecords(capture, log::Level::Info, "[ctl:" + number + "] hello 7"));
    EXPECT_EQ(
        1, countRecords(capture, log::Level::Info, "[pxy:" + number + "] Renamed connection ctl:" + number));
    EXPECT_EQ(1, countRecords(capture, log::Level::Info, "[pxy:" + number + "] after"));
    a.value->Close();
    b.value->Close();
  });
}

TEST(LoggedConnTest, ConnIdIsTypeColonHexAsTheFormatterWritesIt) {
  struct Case {
    std::string_view type;
    std::int64_t number;
    std::string id;
  } cases[] = {
      {"prv", 0, "prv:0"},          {"str", 3, "str:3"},
      {"pxy", 0x7fffffff, "pxy:7fffffff"}, {"str", -1, "str:-1"},
      {"", 255, ":ff"},             {"a-long-type-name", 0x40f3a183, "a-long-type-name:40f3a183"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnId(c.type, c.number), c.id);
    // Ties the id to the general formatter, so neither can change its hex form without this test
    // noticing.
    EXPECT_EQ(ConnId(c.type, c.number), util::Sprintf("%s:%x", std::string(c.type), c.number));
  }
}

// Close ends the stream in order and the peer reads eof; Abort resets it. Whichever comes first
// wins, and the second call must not change what the peer sees.
TEST(LoggedConnTest, TheFirstOfCloseAndAbortDecidesWhatThePeerSees) {
  struct Case {
    const char* name;
    bool abortFirst;
    boost::system::error_code seen;
  } cases[] = {
      {"close, then abort", false, asio::error::eof},
      {"abort, then close", true, asio::error::connection_reset},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    auto acceptor = Listen(ioc);
    test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
      auto dialled = co_await Dial(AddrOf(acceptor), "prv", nullptr);
      CO_ASSERT_NO_ERR(dialled.err);
      auto [ec, peer] = co_await acceptor.async_accept(kUseTuple);
      CO_ASSERT_TRUE(!ec);
      if (c.abortFirst) {
        dialled.value->Abort();
        dialled.value->Close();
      } else {
        dialled.value->Close();
        dialled.value->Abort();
      }
      char byte;
      // The peer is a raw socket, so the error is the one the system reports, with no connection
      // class in between.
      auto [readError, n] = co_await peer.async_read_some(asio::buffer(&byte, 1), kUseTuple);
      EXPECT_EQ(readError, c.seen) << c.name;
    });
  }
}

TEST(LoggedConnTest, ReadsWritesAndAddresses) {
  asio::io_context ioc;
  auto acceptor = Listen(ioc);
  test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
    auto dialled = co_await Dial(AddrOf(acceptor), "prv", nullptr);
    CO_ASSERT_NO_ERR(dialled.err);
    auto conn = dialled.value;
    auto [ec, peer] = co_await acceptor.async_accept(kUseTuple);
    CO_ASSERT_TRUE(!ec);
    EXPECT_EQ(peer.remote_endpoint(), conn->LocalAddr());
    EXPECT_EQ(peer.local_endpoint(), conn->RemoteAddr());

    std::string big(200000, 'x');  // more than one socket buffer's worth
    std::string got(big.size(), '\0');
    // The write and the read must run together: awaited alone, the write could fill the socket
    // buffers and wait forever, since nothing would be reading. The && resumes when both are done.
    auto [w, r] = co_await (conn->Write(asio::buffer(big)) &&
                            asio::async_read(peer, asio::buffer(got), asio::use_awaitable));
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(big.size(), w.n);
    EXPECT_EQ(big, got);

    co_await asio::async_write(peer, asio::buffer("pong", 4), asio::use_awaitable);
    peer.close();
    char buffer[16];
    auto first = co_await conn->Read(asio::buffer(buffer));
    EXPECT_EQ("pong", std::string(buffer, first.n));
    // The peer's end of stream is a value, not a crash.
    auto end = co_await conn->Read(asio::buffer(buffer));
    EXPECT_EQ(asio::error::eof, end.ec);
    conn->Close();
  });
}

TEST(LoggedConnTest, CloseFromAnotherThreadEndsABlockedReadAndIsIdempotent) {
  asio::io_context ioc;
  auto server = StartEchoServer(ioc);
  log::Capture capture(log::Level::Debug);
  // Lives outside the coroutine so that the join after RunAsync can still reach it if the body
  // ends early; destroying a joinable thread would terminate the program.
  std::thread closer;
  test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
    auto dialled = co_await Dial(server->Addr(), "prv", nullptr);
    CO_ASSERT_NO_ERR(dialled.err);
    auto conn = dialled.value;
    std::promise<void> reading;
    // The close is dispatched to the connection's strand, which this
    // coroutine holds until the read below is pending.
    closer = std::thread([conn, started = reading.get_future()]() mutable {
      started.wait();
      conn->Close();
      conn->Close();
    });
    reading.set_value();
    char buffer[16];
    auto r = co_await conn->Read(asio::buffer(buffer));
    EXPECT_TRUE(r.ec);
    // This blocks the thread the coroutine runs on. It returns because Close hands its work to the
    // strand and does not wait for it there.
    closer.join();
    conn->Close();
    // Once closed, reads and writes both report operation_aborted instead of touching the socket.
    auto again = co_await conn->Read(asio::buffer(buffer));
    EXPECT_EQ(asio::error::operation_aborted, again.ec);
    auto w = co_await conn->Write(asio::buffer("x", 1));
    EXPECT_EQ(asio::error::operation_aborted, w.ec);
    // Close was called three times, twice from the thread and once here, yet it is logged once.
    EXPECT_EQ(1, countRecords(capture, log::Level::Debug, "[" + conn->Id() + "] Closing"));
  });
  if (closer.joinable()) closer.join();
}

TEST(LoggedConnTest, CloseReadEndsReadingButNotWriting) {
  asio::io_context ioc;
  auto acceptor = Listen(ioc);
  test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
    auto dialled = co_await Dial(AddrOf(acceptor), "prv", nullptr);
    CO_ASSERT_NO_ERR(dialled.err);
    auto conn = dialled.value;
    auto [ec, peer] = co_await acceptor.async_accept(kUseTuple);
    CO_ASSERT_TRUE(!ec);

    char buffer[16];
    // The peer sends nothing, so the read can end only through CloseRead, which the second operand
    // calls while the read waits. The lambda's temporary lives until the whole co_await is done,
    // which its by-reference capture relies on.
    auto [r, err] = co_await (conn->Read(asio::buffer(buffer)) &&
                                  [&]() -> asio::awaitable<util::Error> { co_return conn->CloseRead(); }());
    EXPECT_FALSE(err) << err.Message();
    // The reader sees an ordinary end of stream, unlike after Close, where reading reports
    // operation_aborted.
    EXPECT_EQ(asio::error::eof, r.ec);

    auto w = co_await conn->Write(asio::buffer("still", 5));
    EXPECT_FALSE(w.ec);
    char got[5];
    co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
    EXPECT_EQ("still", std::string(got, 5));
    conn->Close();
  });
}

TEST(LoggedConnTest, DialFailures) {
  asio::io_context ioc;
  std::string refused;
  {
    auto closed = Listen(ioc);  // a port that nothing listens on any more
    // The address is copied out before the scope ends and closes the acceptor, which frees the
    // port so that dialling it is refused.
    refused = AddrOf(closed);
  }
  struct Case {
    std::string addr;
    std::string error;
  };
  std::vector<Case> cases = {
      {refused, "dial tcp " + refused + ": Connection refused"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "dial tcp: address ::1:80: too many colons in address"},
      {"[::1", "dial tcp: address [::1: missing ']' in address"},
  };
  test::RunAsync(ioc, [&](auto) -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto dialled = co_await Dial(c.addr, "ctl", nullptr);
      // A failed dial yields a null connection along with the error, so callers must check err
      // before using value.
      EXPECT_EQ(nullptr, dialled.value) << c.addr;
      EXPECT_EQ(c.error, dialled.err.Message()) << c.addr;
    }
  });
}

// Close may come from any thread while the connection moves to another
// loop: the close then runs on the loop the connection went to, never on
// the one it left.
TEST(LoggedConnTest, CloseFollowsTheConnectionToItsNewLoop) {
  // Neither loop runs until the test calls run, which fixes the order: close, move, old loop, new
  // loop.
  asio::io_context left, went;
  tcp::acceptor acceptor(left, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(left);
  peer.connect(acceptor.local_endpoint());
  auto c = NewServerConn(acceptor.accept(), "srv", nullptr);

  c->Close();  // dispatched to `left`, which runs nothing yet
  // The move must come before left.run(); otherwise the waiting close would be carried out on the
  // old loop.
  ASSERT_TRUE(c->MoveTo(went.get_executor()));
  left.run();
  // The connection should still be open here, and a blocking read would hang; in non-blocking mode
  // it reports would_block instead.
  peer.non_blocking(true);
  char byte;
  boost::system::error_code ec;
  peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block) << "closed on the loop it had left: " << ec.message();

  went.run();
  // Blocking again, so the read waits for the end of stream that the close on the new loop has
  // sent.
  peer.non_blocking(false);
  peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace holvo::conn
