// The HTTP protocol wrapper: puts a Tee around each local connection and
// parses the copies into request/response transactions, published on Txns.
#pragma once

#include <memory>

#include "client/metrics.h"
#include "proto/http_txn.h"
#include "proto/protocol.h"
#include "util/broadcast.h"

namespace holvo::proto {

// Snapshots that may wait in front of the hub, which lives on the shared
// loop: without a queue, every snapshot held its connection's response
// reader (and with it the proxied copy) until the hub's thread had taken
// it and woken the connection's loop again, and under many small requests
// that thread's hand-offs bounded the whole client.
inline constexpr std::size_t kQueuedSnapshots = 64;

class Http : public Protocol {
 public:
  explicit Http(std::size_t queuedSnapshots = kQueuedSnapshots);
  std::string GetName() const override { return "http"; }
  conn::ConnPtr WrapConn(conn::ConnPtr c, std::any ctx) override;

  // Every transaction twice: a snapshot with Resp null, then one with Resp set.
  std::shared_ptr<util::Broadcast<HttpTxnPtr>> Txns;

  std::shared_ptr<client::Gauge> reqGauge;
  std::shared_ptr<client::Meter> reqMeter;
  std::shared_ptr<client::Timer> reqTimer;
};

// queuedSnapshots 0: each publication returns once the hub has taken it
// (tests that follow a listener step by step).
std::shared_ptr<Http> NewHttp(std::size_t queuedSnapshots = kQueuedSnapshots);

class Tcp : public Protocol {
 public:
  std::string GetName() const override { return "tcp"; }
  conn::ConnPtr WrapConn(conn::ConnPtr c, std::any) override { return c; }
};

}  // namespace holvo::proto
