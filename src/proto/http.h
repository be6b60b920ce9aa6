// The HTTP protocol wrapper: puts a Tee around each local connection and
// parses the copies into request/response transactions, published on Txns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "metrics/metrics.h"
#include "proto/http_txn.h"
#include "proto/protocol.h"
#include "proto/snapshot_batcher.h"
#include "util/broadcast.h"

namespace holvo::proto {

// Snapshots that may wait for the hand-over to the hub, which lives on the
// shared loop, before their publishers wait too: without room to wait,
// every snapshot held its connection's response reader (and with it the
// proxied copy) until the hub's thread had taken it and woken the
// connection's loop again, and under many small requests that thread's
// hand-offs bounded the whole client.
inline constexpr std::size_t kQueuedSnapshots = 64;

class Http : public Protocol {
 public:
  // A consumer's work on one snapshot; what it returns becomes the
  // snapshot's Prepared. Called from many connections' loops at once.
  using Preparer = std::function<std::shared_ptr<void>(const HttpTxn&)>;
  using PreparerSlot = std::atomic<std::shared_ptr<const Preparer>>;

  explicit Http(std::size_t queuedSnapshots = kQueuedSnapshots);
  std::string GetName() const override { return "http"; }
  conn::ConnPtr WrapConn(conn::ConnPtr c, std::any ctx) override;

  // Every snapshot passes the hub's one thread; what a consumer can make
  // of a snapshot alone is better made on the captured connection's own
  // loop, just before the snapshot is published, where connections work
  // in parallel. Safe from any thread; empty: nothing is prepared.
  void SetPreparer(Preparer prepare);
  // What the capture does with each snapshot before publishing it: sets
  // its Prepared.
  void Prepare(HttpTxn& txn) const;

  // Every transaction twice: a snapshot with Resp null, then one with Resp
  // set, in batches (see SnapshotBatcher) that keep the order of publishing.
  std::shared_ptr<HttpTxnHub> Txns;

  std::shared_ptr<metrics::Gauge> reqGauge;
  std::shared_ptr<metrics::Meter> reqMeter;
  std::shared_ptr<metrics::Timer> reqTimer;

 private:
  std::shared_ptr<PreparerSlot> preparer_ = std::make_shared<PreparerSlot>();
  std::shared_ptr<SnapshotBatcher> batcher_;
};

// queuedSnapshots 0: each publication returns once the hub has taken the
// batch that holds it (tests that follow a listener step by step).
std::shared_ptr<Http> NewHttp(std::size_t queuedSnapshots = kQueuedSnapshots);

// HTTP carried and never captured: the inspector's own tunnel, whose every
// page would otherwise embed the capture of the pages before it.
class UncapturedHttp : public Protocol {
 public:
  std::string GetName() const override { return "http"; }
  conn::ConnPtr WrapConn(conn::ConnPtr c, std::any) override { return c; }
};

class Tcp : public Protocol {
 public:
  std::string GetName() const override { return "tcp"; }
  conn::ConnPtr WrapConn(conn::ConnPtr c, std::any) override { return c; }
};

}  // namespace holvo::proto
