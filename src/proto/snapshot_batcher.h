// The capture's snapshots on their way from the captured connections' loops
// to the hub on the shared loop, handed over in batches: the first snapshot
// of a burst posts one hand-over to the shared loop, and the snapshots that
// come while it is on its way go with it. A burst of requests on many
// connections then costs the shared loop one wake-up and the hub one
// delivery per listener, not one of each per snapshot; a snapshot that
// comes alone goes at once, so nothing waits for a batch to fill.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "proto/http_txn.h"
#include "util/broadcast.h"

namespace holvo::proto {

using HttpTxnHub = util::Broadcast<HttpTxnBatch>;

class SnapshotBatcher : public std::enable_shared_from_this<SnapshotBatcher> {
 public:
  // Batches go to hub, handed over from hubLoop (the hub's own loop).
  // waitAbove: snapshots that may wait for the hand-over before a publisher
  // waits with its own (0: every publisher waits until the hub has taken
  // the batch that holds its snapshot).
  SnapshotBatcher(std::shared_ptr<HttpTxnHub> hub, boost::asio::any_io_executor hubLoop, std::size_t waitAbove);

  // Publishes a snapshot behind every snapshot published before it. Returns
  // at once while at most waitAbove snapshots wait, else once the hub has
  // taken the batch that holds this one. Safe from any thread.
  boost::asio::awaitable<void> Publish(HttpTxnPtr txn);

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Hands the waiting snapshots over, batch after batch, until none wait.
  static boost::asio::awaitable<void> handOver(std::shared_ptr<SnapshotBatcher> self);

  std::shared_ptr<HttpTxnHub> hub_;
  boost::asio::any_io_executor hubLoop_;
  std::size_t waitAbove_;

  std::mutex mu_;  // guards what follows
  std::vector<HttpTxnPtr> waiting_;
  std::vector<std::shared_ptr<Wake>> publishers_;  // waiting until waiting_ is taken
  bool handingOver_ = false;
};

}  // namespace holvo::proto
