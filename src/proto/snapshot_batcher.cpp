#include "proto/snapshot_batcher.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace holvo::proto {
namespace asio = boost::asio;

SnapshotBatcher::SnapshotBatcher(std::shared_ptr<HttpTxnHub> hub, asio::any_io_executor hubLoop,
                                 std::size_t waitAbove)
    : hub_(std::move(hub)), hubLoop_(std::move(hubLoop)), waitAbove_(waitAbove) {}

asio::awaitable<void> SnapshotBatcher::Publish(HttpTxnPtr txn) {
  std::shared_ptr<Wake> wake;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(txn));
    if (waiting_.size() > waitAbove_) {
      // Room for one wake-up, so that one sent before the wait still counts.
      wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
      publishers_.push_back(wake);
    }
    start = !std::exchange(handingOver_, true);
  }
  if (start) asio::co_spawn(hubLoop_, handOver(shared_from_this()), asio::detached);
  if (wake) co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
}

// One task at a time hands batches over (handingOver_), so batches reach the
// hub in the order their snapshots were published.
asio::awaitable<void> SnapshotBatcher::handOver(std::shared_ptr<SnapshotBatcher> self) {
  for (;;) {
    std::vector<HttpTxnPtr> batch;
    std::vector<std::shared_ptr<Wake>> released;
    {
      std::lock_guard lock(self->mu_);
      if (self->waiting_.empty()) {
        self->handingOver_ = false;
        co_return;
      }
      batch.swap(self->waiting_);
      released.swap(self->publishers_);
    }
    co_await self->hub_->In(std::make_shared<const std::vector<HttpTxnPtr>>(std::move(batch)));
    for (auto& wake : released) wake->try_send(boost::system::error_code{});
  }
}

}  // namespace holvo::proto
