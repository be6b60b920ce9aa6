/*
 * Checks a wrapper that passes reads and writes on to a connection while copying each direction
 * into a pipe of its own. A pipe holds its writer until the bytes are taken, so the tests start a
 * task that drains the copy before they send traffic. That task hands over its text only when the
 * pipe ends, so receiving it checks both what was copied and that the copy was closed. The last
 * test instead closes the reading ends of both copies first and expects the traffic to go on.
 */
#include "conn/tee.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/mem_conn.h"
#include "support/run_async.h"

namespace holvo::conn {
namespace {

namespace asio = boost::asio;
using test::NewMemConnPair;
using test::RunAsync;

using TextChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Reads a pipe to its end in a task of its own, as the capture does, and
// hands over everything it read.
std::shared_ptr<TextChannel> startDrain(asio::any_io_executor ex, PipePtr p, std::size_t chunk = 4096) {
  // Room for one message lets try_send succeed even when nobody is receiving yet.
  auto out = std::make_shared<TextChannel>(ex, 1);
  asio::co_spawn(ex, [p, out, chunk]() -> asio::awaitable<void> {
    std::string text;
    std::vector<char> buf(chunk);
    for (;;) {
      IoResult r = co_await p->Read(asio::buffer(buf));
      text.append(buf.data(), r.n);
      // An eof and a failure end the drain alike; the tests compare only the text.
      if (r.ec) break;
    }
    out->try_send(boost::system::error_code{}, std::move(text));
  }, asio::detached);
  return out;
}

asio::awaitable<std::string> received(std::shared_ptr<TextChannel> ch) {
  co_return co_await ch->async_receive(asio::use_awaitable);
}

// The connection is borrowed, so the caller must keep it alive until this returns. Any error
// counts as the end and is not reported.
asio::awaitable<std::string> readToEnd(Conn& c) {
  std::string text;
  std::vector<char> buf(4096);
  for (;;) {
    IoResult r = co_await c.Read(asio::buffer(buf));
    text.append(buf.data(), r.n);
    if (r.ec) co_return text;
  }
}

TEST(Tee, WritesReachTheConnectionThenTheWriteCopy) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [local, peer] = NewMemConnPair(ex);
    auto tee = NewTee(local);
    // Draining 3 bytes at a time makes one write to the tee span several reads of the copy: the
    // first part's 16 bytes need at least six.
    auto copy = startDrain(ex, tee->WriteCopy(), 3);
    for (std::string part : {"GET / HTTP/1.1\r\n", "Host: x\r\n\r\n"}) {
      IoResult r = co_await tee->Write(asio::buffer(part));
      EXPECT_FALSE(r.ec);
      EXPECT_EQ(r.n, part.size());
    }
    // Exactly the 16 and 11 bytes of the two parts, which are expected to be waiting together for
    // a single read.
    std::string sent(27, '\0');
    IoResult r = co_await peer->Read(asio::buffer(sent));
    EXPECT_EQ(sent.substr(0, r.n), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // A failed write ends the write copy and adds nothing to it.
    peer->Close();
    r = co_await tee->Write(asio::buffer("lost", 4));
    EXPECT_TRUE(r.ec);
    EXPECT_EQ(co_await received(copy), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  });
}

TEST(Tee, ReadsReachTheReadCopyWhichEndsWithTheConnection) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Small chunks make the response cross in many reads, each of which has to be copied in order.
    auto [local, peer] = NewMemConnPair(ex, {.maxReadChunk = 4});
    auto tee = NewTee(local);
    auto copy = startDrain(ex, tee->ReadCopy());
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    co_await peer->Write(asio::buffer(response));
    peer->Close();
    EXPECT_EQ(co_await readToEnd(*tee), response);
    EXPECT_EQ(co_await received(copy), response);
  });
}

TEST(Tee, ReadFromCopiesASourceAndEndsTheWriteCopy) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [local, peer] = NewMemConnPair(ex);
    auto [visitor, source] = NewMemConnPair(ex, {}, {.maxReadChunk = 1000});
    auto tee = NewTee(local);
    auto copy = startDrain(ex, tee->WriteCopy());
    std::string body(100000, 'b');
    co_await visitor->Write(asio::buffer(body));
    // Closed before ReadFrom starts, so the source ends after its 100000 bytes and the copy loop
    // can return.
    visitor->Close();
    IoResult r = co_await tee->ReadFrom(*source);
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.n, body.size());
    // Returns although neither the tee nor local has been closed yet: reaching the end of the
    // source is what ends the write copy.
    EXPECT_TRUE(co_await received(copy) == body);
    // Without this close the peer would see no end, and readToEnd would wait.
    local->Close();
    EXPECT_TRUE(co_await readToEnd(*peer) == body);
  });
}

TEST(Tee, ClosingClosesTheWrappedConnectionAndLaterReadsEndTheReadCopy) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [local, peer] = NewMemConnPair(ex);
    auto tee = NewTee(local);
    auto copy = startDrain(ex, tee->ReadCopy());
    co_await peer->Write(asio::buffer("early", 5));
    char buf[16];
    IoResult r = co_await tee->Read(asio::buffer(buf));
    EXPECT_EQ(r.n, 5u);
    tee->Close();
    EXPECT_TRUE(local->Closed());
    // This failing read is the step expected to end the read copy; received below would wait if
    // the copy stayed open.
    r = co_await tee->Read(asio::buffer(buf));
    EXPECT_TRUE(r.ec);
    EXPECT_EQ(co_await received(copy), "early");
  });
}

// The capture may give up on a connection and close its copies' reading
// ends; the proxied bytes must still flow, whole.
TEST(Tee, ACopyNobodyTakesDoesNotHarmTheConnection) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [local, peer] = NewMemConnPair(ex);
    auto tee = NewTee(local);
    // From here on writes into either copy fail with broken_pipe, and the tee must not pass that
    // failure on to its caller.
    tee->ReadCopy()->CloseRead();
    tee->WriteCopy()->CloseRead();
    IoResult w = co_await tee->Write(asio::buffer("request", 7));
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(w.n, 7u);
    char sent[16];
    IoResult r = co_await peer->Read(asio::buffer(sent));
    EXPECT_EQ(std::string(sent, r.n), "request");
    co_await peer->Write(asio::buffer("response", 8));
    peer->Close();
    EXPECT_EQ(co_await readToEnd(*tee), "response");
  });
}

}  // namespace
}  // namespace holvo::conn
