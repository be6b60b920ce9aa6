#include "util/broadcast.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace holvo::util {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

// The hubs run on a private io_context that the test drives by hand:
// Settle runs every handler that is ready, and those that become ready
// meanwhile, until none is, so a test looks at the state once everything
// that could happen has happened, with no clock involved.
void Settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Starts a coroutine on io and settles; the flag tells whether it ended.
// A lambda coroutine must outlive its frame: each test names its lambdas.
std::shared_ptr<bool> Start(asio::io_context& io, asio::awaitable<void> task) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io, std::move(task), [done](std::exception_ptr e) {
    *done = true;
    if (e) std::rethrow_exception(e);
  });
  Settle(io);
  return done;
}

template <class T>
asio::awaitable<void> ReceiveInto(std::shared_ptr<typename Broadcast<T>::Queue> q, std::vector<T>& out,
                                  int n) {
  for (int i = 0; i < n; ++i) out.push_back(co_await q->async_receive(use_awaitable));
}

TEST(Broadcast, ValuesReachListenersInOrderAndWaitForEach) {
  asio::io_context io;
  auto b = Broadcast<int>::NewBroadcast(io.get_executor());
  std::shared_ptr<Broadcast<int>::Queue> a, c;
  auto step1 = [&]() -> asio::awaitable<void> {
    a = co_await b->Reg();
    c = co_await b->Reg();
  };
  Start(io, step1());
  ASSERT_TRUE(a && c);
  auto step2 = [&]() -> asio::awaitable<void> {
    co_await b->In(1);
    co_await b->In(2);
  };
  auto sent = Start(io, step2());
  // A has not received: C gets nothing and the second In waits.
  EXPECT_FALSE(c->ready());
  EXPECT_FALSE(*sent);

  std::vector<int> gotA, gotC;
  Start(io, ReceiveInto<int>(a, gotA, 1));
  EXPECT_EQ(gotA, std::vector<int>{1});
  EXPECT_FALSE(*sent);  // C still holds up the hub
  Start(io, ReceiveInto<int>(c, gotC, 2));
  Start(io, ReceiveInto<int>(a, gotA, 1));
  EXPECT_EQ(gotA, (std::vector<int>{1, 2}));
  EXPECT_EQ(gotC, (std::vector<int>{1, 2}));
  EXPECT_TRUE(*sent);
}

// A hub with a queue lets senders go on until it is full; the listeners
// still get every value in order.
TEST(Broadcast, AQueuedHubLetsSendersOnUntilItIsFull) {
  asio::io_context io;
  auto b = Broadcast<int>::NewBroadcast(io.get_executor(), 2);
  std::shared_ptr<Broadcast<int>::Queue> a;
  auto step3 = [&]() -> asio::awaitable<void> { a = co_await b->Reg(); };
  Start(io, step3());
  ASSERT_TRUE(a);
  int sent = 0;
  auto step4 = [&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 5; ++i) {
      co_await b->In(i);
      sent = i;
    }
  };
  Start(io, step4());
  // The hub holds 1 for the listener, 2 and 3 wait in the queue, and the
  // sender waits with 4.
  EXPECT_EQ(sent, 3);
  std::vector<int> got;
  Start(io, ReceiveInto<int>(a, got, 5));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(sent, 5);
}

TEST(Broadcast, LateListenerMissesEarlierValuesAndLeavingNeverStalls) {
  asio::io_context io;
  auto b = Broadcast<int>::NewBroadcast(io.get_executor());
  std::shared_ptr<Broadcast<int>::Queue> stuck, live;
  auto step5 = [&]() -> asio::awaitable<void> {
    co_await b->In(1);  // no listeners: taken and discarded
    stuck = co_await b->Reg();
    live = co_await b->Reg();
  };
  Start(io, step5());
  ASSERT_TRUE(stuck && live);
  Start(io, b->In(2));
  // `stuck` never receives; removing it releases the hub. Until the hub
  // takes the removal it still hands 2 to `live`, which must keep receiving.
  auto removed = Start(io, b->UnReg(stuck));
  std::vector<int> got;
  Start(io, ReceiveInto<int>(live, got, 1));
  EXPECT_EQ(got, std::vector<int>{2});
  EXPECT_TRUE(*removed);
  auto step6 = [&]() -> asio::awaitable<void> {
    co_await b->UnReg(std::make_shared<Broadcast<int>::Queue>(io.get_executor(), 0));  // never registered
    co_await b->In(3);
  };
  auto rest = Start(io, step6());
  Start(io, ReceiveInto<int>(live, got, 1));
  EXPECT_EQ(got, (std::vector<int>{2, 3}));
  EXPECT_TRUE(*rest);
}

}  // namespace
}  // namespace holvo::util
