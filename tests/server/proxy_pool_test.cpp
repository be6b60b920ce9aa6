#include "server/proxy_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/mem_conn.h"
#include "support/run_async.h"

namespace holvo::server {
namespace {

namespace asio = boost::asio;

struct CountingLink : ControlLink {
  void RequestProxy() override { ++requested; }
  void Close() override {}
  std::atomic<int> requested{0};
};

conn::ConnPtr newProxy(asio::any_io_executor ex) { return test::NewMemConnPair(ex).first; }

// Counts the requests and lets the test await each one.
struct SignallingLink : ControlLink {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit SignallingLink(asio::any_io_executor ex) : made(ex, 64) {}
  void RequestProxy() override {
    ++requested;
    made.try_send(boost::system::error_code{});
  }
  void Close() override {}
  asio::awaitable<void> Next() { co_await made.async_receive(asio::as_tuple(asio::use_awaitable)); }
  std::atomic<int> requested{0};
  Channel made;
};

asio::awaitable<conn::ConnPtr> take(asio::any_io_executor ex, ProxyPool& pool) {
  co_return co_await asio::co_spawn(asio::make_strand(ex), pool.Take(std::chrono::seconds(5)),
                                    asio::use_awaitable);
}

TEST(ProxyPoolTest, AsksAheadOfNeedOnceFilling) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProxyPool pool(3, 8, std::chrono::milliseconds(0));  // every request at once
    auto link = std::make_shared<CountingLink>();
    pool.Attach(link);
    EXPECT_EQ(link->requested, 0) << "no tunnel yet, no spares";
    pool.Fill();
    EXPECT_EQ(link->requested, 3);
    pool.Fill();
    EXPECT_EQ(link->requested, 3) << "requests already made are counted";

    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Put(newProxy(ex)));
    EXPECT_EQ(pool.Spares(), 3u);
    EXPECT_EQ(link->requested, 3);

    // Each taken spare is replaced by a new request.
    conn::ConnPtr taken = co_await asio::co_spawn(asio::make_strand(ex), pool.Take(std::chrono::seconds(5)),
                                                  asio::use_awaitable);
    EXPECT_TRUE(taken);
    EXPECT_EQ(pool.Spares(), 2u);
    EXPECT_EQ(link->requested, 4);
  });
}

// Refill delays that the test controls: one that never comes within a
// test, and one that comes as soon as the loop is free.
constexpr auto kNever = std::chrono::hours(1);
constexpr auto kSoon = std::chrono::milliseconds(1);

// While a spare is still ready, the requests for those taken wait, in one
// batch; taking the last spare sends the batch at once.
TEST(ProxyPoolTest, BatchesTopUpsUntilTheSparesRunOut) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProxyPool pool(3, 8, kNever);
    auto link = std::make_shared<CountingLink>();
    pool.Attach(link);
    pool.Fill();
    EXPECT_EQ(link->requested, 3) << "no spare ready: at once";
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Put(newProxy(ex)));

    EXPECT_TRUE(co_await take(ex, pool));
    EXPECT_TRUE(co_await take(ex, pool));
    EXPECT_EQ(pool.Spares(), 1u);
    EXPECT_EQ(link->requested, 3) << "one spare is still ready: later";
    EXPECT_TRUE(co_await take(ex, pool));
    EXPECT_EQ(pool.Spares(), 0u);
    EXPECT_EQ(link->requested, 6) << "the last spare went: the batch and its own request at once";
  });
}

// A batch is sent once the refill delay has passed; requests made after
// that start a batch of their own.
TEST(ProxyPoolTest, TopsUpAfterTheRefillDelay) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProxyPool pool(3, 8, kSoon);
    auto link = std::make_shared<SignallingLink>(ex);
    pool.Attach(link);
    pool.Fill();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.Put(newProxy(ex)));
    EXPECT_TRUE(co_await take(ex, pool));
    for (int i = 0; i < 4; ++i) co_await link->Next();
    EXPECT_EQ(link->requested, 4);

    EXPECT_TRUE(pool.Put(newProxy(ex)));
    EXPECT_TRUE(co_await take(ex, pool));
    co_await link->Next();
    EXPECT_EQ(link->requested, 5);
    EXPECT_EQ(pool.Spares(), 2u);
  });
}

// A batch made for a session that ended is never sent, not even to the
// session that takes over.
TEST(ProxyPoolTest, DropsTheBatchOfAnEndedSession) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProxyPool pool(2, 8, kSoon);
    auto first = std::make_shared<SignallingLink>(ex);
    auto second = std::make_shared<SignallingLink>(ex);
    pool.Attach(first);
    pool.Fill();
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(pool.Put(newProxy(ex)));
    // The take batches a request for the first session, and the second
    // takes over before the batch's timer can run on this strand.
    auto takeAndHandOver = [&]() -> asio::awaitable<bool> {
      bool taken = static_cast<bool>(co_await pool.Take(std::chrono::seconds(5)));
      pool.Attach(second);
      co_return taken;
    };
    EXPECT_TRUE(co_await asio::co_spawn(asio::make_strand(ex), takeAndHandOver(), asio::use_awaitable));
    EXPECT_EQ(first->requested, 2);
    EXPECT_EQ(second->requested, 1) << "the new session is asked at once for the missing one";

    EXPECT_TRUE(co_await take(ex, pool));
    EXPECT_EQ(second->requested, 2) << "the pool ran empty: at once";
    pool.Fill();
    EXPECT_TRUE(pool.Put(newProxy(ex)));
    EXPECT_TRUE(pool.Put(newProxy(ex)));
    // The new session's own batch goes out after the old one's time has
    // come (both wait as long), and only to the new session.
    EXPECT_TRUE(co_await take(ex, pool));
    for (int i = 0; i < 3; ++i) co_await second->Next();
    EXPECT_EQ(second->requested, 3);
    EXPECT_EQ(first->requested, 2);
  });
}

TEST(ProxyPoolTest, WaitingVisitorGetsTheNextArrival) {
  test::RunAsync(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        ProxyPool pool(0, 8);
        auto link = std::make_shared<CountingLink>();
        pool.Attach(link);
        conn::ConnPtr arriving = newProxy(ex);
        auto strand = asio::make_strand(ex);
        using Result = asio::experimental::concurrent_channel<void(boost::system::error_code, conn::ConnPtr)>;
        Result result(ex, 1);
        // The strand runs the wait up to its suspension before the arrival.
        asio::co_spawn(strand, pool.Take(std::chrono::seconds(10)), [&](std::exception_ptr, conn::ConnPtr c) {
          result.try_send(boost::system::error_code{}, c);
        });
        asio::post(strand, [&] { EXPECT_TRUE(pool.Put(arriving)); });
        auto [ec, got] = co_await result.async_receive(asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(got, arriving);
        EXPECT_EQ(link->requested, 1);
        EXPECT_EQ(pool.Spares(), 0u);
      },
      {.threads = 2});
}

TEST(ProxyPoolTest, WaitEndsEmptyWhenNothingComes) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProxyPool pool(0, 8);
    auto link = std::make_shared<CountingLink>();
    pool.Attach(link);
    conn::ConnPtr got = co_await asio::co_spawn(
        asio::make_strand(ex), pool.Take(std::chrono::milliseconds(20)), asio::use_awaitable);
    EXPECT_FALSE(got);
    // A late arrival is kept for the next visitor.
    EXPECT_TRUE(pool.Put(newProxy(ex)));
    EXPECT_EQ(pool.Spares(), 1u);
  });
}

TEST(ProxyPoolTest, LimitsAndDetach) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProxyPool pool(8, 2);
    auto link = std::make_shared<CountingLink>();
    pool.Attach(link);
    pool.Fill();
    EXPECT_EQ(link->requested, 2) << "never more requests than the pool would hold";
    auto [a, peerA] = test::NewMemConnPair(ex);
    EXPECT_TRUE(pool.Put(a));
    EXPECT_TRUE(pool.Put(newProxy(ex)));
    EXPECT_FALSE(pool.Put(newProxy(ex))) << "the pool is full";

    // An older session ending leaves the pool alone; the current one
    // ending closes the spares, and nothing is kept until a session returns.
    CountingLink older;
    pool.Detach(&older);
    EXPECT_EQ(pool.Spares(), 2u);
    pool.Detach(link.get());
    EXPECT_EQ(pool.Spares(), 0u);
    EXPECT_TRUE(a->Closed());
    EXPECT_FALSE(pool.Put(newProxy(ex)));
    co_return;
  });
}

// A proxy connection is taken only against a request the current session
// made: none before a session, none beyond what was asked for, and none
// after the session ended.
TEST(ProxyPoolTest, TakesOnlyWhatItAskedFor) {
  test::RunAsync([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ProxyPool pool(2, 8, std::chrono::milliseconds(0));
    EXPECT_FALSE(pool.Put(newProxy(ex))) << "no session";
    auto link = std::make_shared<CountingLink>();
    pool.Attach(link);
    EXPECT_FALSE(pool.Put(newProxy(ex))) << "nothing asked for yet";
    pool.Fill();
    EXPECT_EQ(link->requested, 2);
    EXPECT_TRUE(pool.Put(newProxy(ex)));
    EXPECT_TRUE(pool.Put(newProxy(ex)));
    EXPECT_FALSE(pool.Put(newProxy(ex))) << "a third was never asked for";

    EXPECT_TRUE(co_await take(ex, pool));
    EXPECT_EQ(link->requested, 3) << "the spare taken is asked for again";
    EXPECT_TRUE(pool.Put(newProxy(ex)));
    EXPECT_FALSE(pool.Put(newProxy(ex)));

    pool.Detach(link.get());
    EXPECT_FALSE(pool.Put(newProxy(ex))) << "the session ended";
  });
}

}  // namespace
}  // namespace holvo::server
