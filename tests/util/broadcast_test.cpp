#include "util/broadcast.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace holvo::util {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

// Runs a coroutine to completion on a private io_context.
template <class F>
void RunTest(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    io.stop();  // the hubs' tasks never end on their own
    if (e) std::rethrow_exception(e);
  });
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done);
}

TEST(Broadcast, ValuesReachListenersInOrderAndWaitForEach) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto b = Broadcast<int>::NewBroadcast(ex);
    auto a = co_await b->Reg();
    auto c = co_await b->Reg();
    bool secondTaken = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await b->In(1);
          co_await b->In(2);
          secondTaken = true;
        },
        asio::detached);
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(use_awaitable);
    // A has not received: B gets nothing and the second In waits.
    EXPECT_FALSE(c->ready());
    EXPECT_FALSE(secondTaken);
    EXPECT_EQ(co_await a->async_receive(use_awaitable), 1);
    EXPECT_EQ(co_await c->async_receive(use_awaitable), 1);
    EXPECT_EQ(co_await a->async_receive(use_awaitable), 2);
    EXPECT_EQ(co_await c->async_receive(use_awaitable), 2);
  });
}

// A hub with a queue lets senders go on until it is full; the listeners
// still get every value in order.
TEST(Broadcast, AQueuedHubLetsSendersOnUntilItIsFull) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto b = Broadcast<int>::NewBroadcast(ex, 2);
    auto a = co_await b->Reg();
    int sent = 0;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          for (int i = 1; i <= 5; ++i) {
            co_await b->In(i);
            sent = i;
          }
        },
        asio::detached);
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(use_awaitable);
    // The hub holds 1 for the listener, 2 and 3 wait in the queue, and the
    // sender waits with 4.
    EXPECT_EQ(sent, 3);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(co_await a->async_receive(use_awaitable), i);
  });
}

TEST(Broadcast, LateListenerMissesEarlierValuesAndLeavingNeverStalls) {
  RunTest([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto b = Broadcast<int>::NewBroadcast(ex);
    co_await b->In(1);  // no listeners: taken and discarded
    auto stuck = co_await b->Reg();
    auto live = co_await b->Reg();
    asio::co_spawn(ex, b->In(2), asio::detached);
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(use_awaitable);
    // `stuck` never receives; removing it releases the hub. Until the hub
    // takes the removal it still hands 2 to `live`, which must keep receiving.
    asio::co_spawn(ex, b->UnReg(stuck), asio::detached);
    EXPECT_EQ(co_await live->async_receive(use_awaitable), 2);
    co_await b->UnReg(std::make_shared<Broadcast<int>::Queue>(ex, 0));  // never registered
    co_await b->In(3);
    EXPECT_EQ(co_await live->async_receive(use_awaitable), 3);
  });
}

}  // namespace
}  // namespace holvo::util
