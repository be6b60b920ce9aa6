// The HTTP protocol wrapper: puts a Tee around each local connection and
// parses the copies into request/response transactions, published on Txns.
#pragma once

#include <memory>

#include "client/metrics.h"
#include "proto/http_txn.h"
#include "proto/protocol.h"
#include "util/broadcast.h"

namespace holvo::proto {

class Http : public Protocol {
 public:
  Http();
  std::string GetName() const override { return "http"; }
  conn::ConnPtr WrapConn(conn::ConnPtr c, std::any ctx) override;

  // Every transaction twice: a snapshot with Resp null, then one with Resp set.
  std::shared_ptr<util::Broadcast<HttpTxnPtr>> Txns;

  std::shared_ptr<client::Gauge> reqGauge;
  std::shared_ptr<client::Meter> reqMeter;
  std::shared_ptr<client::Timer> reqTimer;
};

std::shared_ptr<Http> NewHttp();

class Tcp : public Protocol {
 public:
  std::string GetName() const override { return "tcp"; }
  conn::ConnPtr WrapConn(conn::ConnPtr c, std::any) override { return c; }
};

}  // namespace holvo::proto
