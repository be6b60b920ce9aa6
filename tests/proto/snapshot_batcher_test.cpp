#include "proto/snapshot_batcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "support/run_async.h"

namespace holvo::proto {
namespace {

namespace asio = boost::asio;
using asio::use_awaitable;

// A snapshot that names its publisher and its place in that publisher's
// sequence.
HttpTxnPtr numbered(int publisher, int k) {
  auto txn = std::make_shared<HttpTxn>();
  txn->ConnUserCtx = std::pair{publisher, k};
  return txn;
}
std::pair<int, int> numberOf(const HttpTxnPtr& txn) { return std::any_cast<std::pair<int, int>>(txn->ConnUserCtx); }

// Many connections publish at once, on many threads, and most of them wait
// for room (only four snapshots may wait): every snapshot arrives once, and
// each publisher's in the order it published them.
constexpr int kPublishers = 16, kEach = 200;

TEST(SnapshotBatcher, KeepsEverySnapshotAndEachPublishersOrder) {
  test::RunAsync(
      [](auto ex) -> asio::awaitable<void> {
        auto hub = HttpTxnHub::NewBroadcast(ex, 1);
        auto listener = co_await hub->Reg();
        auto batcher = std::make_shared<SnapshotBatcher>(hub, asio::make_strand(ex), 4);
        for (int p = 0; p < kPublishers; ++p) {
          asio::co_spawn(asio::make_strand(ex), [batcher, p]() -> asio::awaitable<void> {
            for (int k = 0; k < kEach; ++k) co_await batcher->Publish(numbered(p, k));
          }, asio::detached);
        }
        std::map<int, int> next;  // per publisher: the number expected next
        int received = 0;
        while (received < kPublishers * kEach) {
          auto batch = co_await listener->async_receive(use_awaitable);
          for (const auto& txn : *batch) {
            auto [p, k] = numberOf(txn);
            EXPECT_EQ(k, next[p]) << "publisher " << p;
            next[p] = k + 1;
            ++received;
          }
        }
        for (int p = 0; p < kPublishers; ++p) EXPECT_EQ(next[p], kEach) << "publisher " << p;
        hub->Leave(listener);
      },
      {.threads = 4});
}

// Snapshots published while the hub's loop is busy go over together, in
// the order published, in one batch.
TEST(SnapshotBatcher, SnapshotsThatComeWhileTheHandOverWaitsGoInOneBatch) {
  asio::io_context hubLoop;  // not run until the burst is in
  test::RunAsync([&hubLoop](auto ex) -> asio::awaitable<void> {
    auto hub = HttpTxnHub::NewBroadcast(ex, 1);
    auto listener = co_await hub->Reg();
    auto batcher = std::make_shared<SnapshotBatcher>(hub, hubLoop.get_executor(), 64);
    for (int k = 0; k < 3; ++k) co_await batcher->Publish(numbered(0, k));
    std::thread hubThread([&hubLoop] { hubLoop.run(); });
    auto batch = co_await listener->async_receive(use_awaitable);
    hubThread.join();
    CO_ASSERT_TRUE(batch->size() == 3u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(numberOf((*batch)[k]).second, k);
    hub->Leave(listener);
  });
}

}  // namespace
}  // namespace holvo::proto
