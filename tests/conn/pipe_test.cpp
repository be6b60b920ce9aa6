/*
 * Checks that an in-memory pipe holds its writer until the reader has taken the bytes, and how
 * closing one end shows on the other. In the stepwise tests a detached task writes and leaves its
 * result in a shared struct, while the test body reads and looks at that struct. Letting the other
 * tasks run between steps takes the place of sleeping. The last test gives up that control and
 * compares a whole stream passed between two strands on a pool of four threads.
 */
#include "conn/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "support/run_async.h"

namespace holvo::conn {
namespace {

namespace asio = boost::asio;
using test::RunAsync;

// Lets every other ready task run a few times: enough for a task that is
// about to finish to do so, without waiting on the clock.
asio::awaitable<void> settle(asio::any_io_executor ex) {
  // Each post puts this coroutine behind work that is already queued, so ten rounds cover a chain
  // of several wake-ups between reader and writer.
  for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
}

struct WriteOutcome {
  bool done = false;
  IoResult result;
};

// The callable itself goes to co_spawn, which keeps it and its captures alive until the coroutine
// ends; calling it here would leave the coroutine with a destroyed closure.
void startWrite(asio::any_io_executor ex, PipePtr p, std::string bytes, std::shared_ptr<WriteOutcome> out) {
  asio::co_spawn(ex, [p, bytes = std::move(bytes), out]() -> asio::awaitable<void> {
    // The result is stored before done is set, so a test that sees done may read result.
    out->result = co_await p->Write(asio::buffer(bytes));
    out->done = true;
  }, asio::detached);
}

// Does a single Read, so the text may be shorter than n: with 5 bytes left, readN(p, 100) gives
// those 5.
asio::awaitable<std::string> readN(PipePtr p, std::size_t n) {
  std::string buf(n, '\0');
  IoResult r = co_await p->Read(asio::buffer(buf));
  EXPECT_FALSE(r.ec) << r.ec.message();
  buf.resize(r.n);
  co_return buf;
}

TEST(Pipe, WriteReturnsOnlyWhenEveryByteWasTaken) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = Pipe::New(ex);
    auto w = std::make_shared<WriteOutcome>();
    startWrite(ex, p, "abcdefgh", w);
    co_await settle(ex);
    EXPECT_FALSE(w->done);
    EXPECT_EQ(co_await readN(p, 3), "abc");
    co_await settle(ex);
    // Three of the eight bytes are gone and five are untaken, so the write must still be waiting.
    EXPECT_FALSE(w->done);
    EXPECT_EQ(co_await readN(p, 100), "defgh");
    co_await settle(ex);
    EXPECT_TRUE(w->done);
    EXPECT_FALSE(w->result.ec);
    EXPECT_EQ(w->result.n, 8u);
  });
}

TEST(Pipe, CloseWriteGivesEofAfterTheBytesInFlight) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = Pipe::New(ex);
    auto w = std::make_shared<WriteOutcome>();
    startWrite(ex, p, "xyz", w);
    co_await settle(ex);
    p->CloseWrite();  // while the write is still pending
    EXPECT_EQ(co_await readN(p, 2), "xy");
    EXPECT_EQ(co_await readN(p, 2), "z");
    char c;
    IoResult r = co_await p->Read(asio::buffer(&c, 1));
    EXPECT_EQ(r.ec, asio::error::eof);
    co_await settle(ex);
    EXPECT_TRUE(w->done);
    // Closing does not fail the write that was already pending, since the two reads took all 3 of
    // its bytes; only the write after it fails.
    EXPECT_FALSE(w->result.ec);
    r = co_await p->Write(asio::buffer("more", 4));
    EXPECT_TRUE(r.ec);
  });
}

TEST(Pipe, ClosingAnEndReleasesWhoeverWaitsOnTheOther) {
  RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A reader waiting on an empty pipe sees eof when the writing end closes.
    auto p = Pipe::New(ex);
    bool readDone = false;
    IoResult readResult;
    // The reader holds references into this frame, which is sound because CloseWrite ends its read
    // before the frame goes away.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      char buf[4];
      readResult = co_await p->Read(asio::buffer(buf));
      readDone = true;
    }, asio::detached);
    co_await settle(ex);
    EXPECT_FALSE(readDone);
    p->CloseWrite();
    co_await settle(ex);
    EXPECT_TRUE(readDone);
    EXPECT_EQ(readResult.ec, asio::error::eof);

    // A writer whose bytes were partly taken fails with the count so far
    // when the reading end closes; later writes and reads fail too.
    auto q = Pipe::New(ex);
    auto w = std::make_shared<WriteOutcome>();
    startWrite(ex, q, "123456", w);
    EXPECT_EQ(co_await readN(q, 2), "12");
    q->CloseRead();
    co_await settle(ex);
    EXPECT_TRUE(w->done);
    EXPECT_EQ(w->result.ec, asio::error::broken_pipe);
    EXPECT_EQ(w->result.n, 2u);
    IoResult r = co_await q->Write(asio::buffer("x", 1));
    EXPECT_EQ(r.ec, asio::error::broken_pipe);
    char c;
    r = co_await q->Read(asio::buffer(&c, 1));
    EXPECT_TRUE(r.ec);
    // An eof here would pass off the reader's own close as a normal end of the stream.
    EXPECT_NE(r.ec, asio::error::eof);
  });
}

TEST(Pipe, CarriesEveryByteAcrossThreads) {
  std::string data(1 << 20, '\0');
  // Fixed seeds give the same bytes and the same piece sizes in each run, though the threads may
  // interleave differently.
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  std::string received;
  test::RunAsync(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto p = Pipe::New(ex);
        auto writerDone = std::make_shared<bool>(false);
        // Writer and reader on strands of their own, so that they run on
        // different threads of the pool.
        asio::co_spawn(asio::make_strand(ex), [&, p, writerDone]() -> asio::awaitable<void> {
          std::mt19937 sizes(1);
          for (std::size_t at = 0; at < data.size();) {
            // Pieces are 1 to 9000 bytes, cut to what is left; the reader asks for 1 to 7000, so
            // the borders of writes and reads rarely meet.
            std::size_t n = std::min<std::size_t>(1 + sizes() % 9000, data.size() - at);
            IoResult r = co_await p->Write(asio::buffer(data.data() + at, n));
            EXPECT_FALSE(r.ec);
            at += n;
          }
          p->CloseWrite();
          *writerDone = true;
        }, asio::detached);
        auto reader = [&, p]() -> asio::awaitable<void> {
          std::mt19937 sizes(2);
          std::vector<char> buf(7000);
          for (;;) {
            IoResult r = co_await p->Read(asio::buffer(buf.data(), 1 + sizes() % buf.size()));
            // Appended before the error is looked at, so bytes that come together with the end are
            // counted.
            received.append(buf.data(), r.n);
            if (r.ec) break;
          }
        };
        co_await asio::co_spawn(asio::make_strand(ex), std::move(reader), asio::use_awaitable);
      },
      {.threads = 4});
  // Compared with == inside EXPECT_TRUE so that a failure prints two sizes and not a megabyte of
  // binary.
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size() << " bytes";
}

}  // namespace
}  // namespace holvo::conn
