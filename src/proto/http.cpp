#include "proto/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "conn/tee.h"
#include "proto/http_reader.h"
#include "util/runtime.h"

namespace holvo::proto {
namespace asio = boost::asio;
namespace {


// Batches that may wait in front of the hub: one, so that the next batch
// gathers while the hub delivers the last.
constexpr std::size_t kQueuedBatches = 1;

// A parsed request on its way from the request reader to the response
// reader, with the steady time at which it was complete.
struct Handover {
  std::shared_ptr<HttpTxn> txn;
  std::chrono::steady_clock::time_point started;
  bool upgrade = false;  // the connection leaves HTTP after this exchange
};

using TxnChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Handover)>;

// The tee of a captured connection also ends both copies when it is
// closed. A join ends them by itself (its copy into the tee finishes), but
// a replay only writes, reads and closes: without this the request reader
// would wait on the write copy for good.
class CapturedTee final : public conn::Tee {
 public:
  using Tee::Tee;
  void Close() override {
    Tee::Close();
    WriteCopy()->CloseWrite();  // bytes of a write in progress still arrive
    ReadCopy()->CloseWrite();
  }
};

asio::awaitable<void> readRequests(std::shared_ptr<conn::Tee> tee, std::shared_ptr<TxnChannel> lastTxn,
                                   std::any ctx, std::shared_ptr<metrics::Meter> reqMeter) {
  CopyReader in(tee->WriteCopy());
  for (;;) {
    // A head that does not parse, the end of the copy included, ends the
    // capture of this connection quietly.
    RequestRead r = co_await in.ReadRequest();
    if (!r.req) break;
    reqMeter->Mark(1);
    if (r.bodyErr) tee->Warn("Failed to extract request body: %v", r.bodyErr);

    auto txn = std::make_shared<HttpTxn>();
    txn->Req = r.req;
    txn->Start = std::chrono::system_clock::now();
    txn->ConnUserCtx = ctx;
    Handover h{txn, std::chrono::steady_clock::now(), HeaderGet(r.req->header, "Upgrade") == "websocket"};
    // Waits until the previous response has been handled; fails once the
    // response reader has stopped.
    auto [ec] = co_await lastTxn->async_send(boost::system::error_code{}, std::move(h),
                                             asio::as_tuple(asio::use_awaitable));
    // After an upgrade, or a body that went wrong, the bytes that follow
    // are no HTTP request that could be framed.
    if (ec || r.bodyErr || HeaderGet(r.req->header, "Upgrade") == "websocket") break;
  }
  lastTxn->close();
  in.Release();  // the copy paces the connection: nobody may leave it waiting
}

// The preparer's work on a snapshot about to be published.
void prepare(HttpTxn& txn, const Http::PreparerSlot& slot) {
  std::shared_ptr<const Http::Preparer> preparer = slot.load();
  txn.Prepared = preparer && *preparer ? (*preparer)(txn) : nullptr;
}

asio::awaitable<void> readResponses(std::shared_ptr<conn::Tee> tee, std::shared_ptr<TxnChannel> lastTxn,
                                    std::shared_ptr<SnapshotBatcher> txns, std::shared_ptr<metrics::Timer> reqTimer,
                                    std::shared_ptr<const Http::PreparerSlot> preparer) {
  CopyReader in(tee->ReadCopy());
  for (;;) {
    auto [ec, h] = co_await lastTxn->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Both snapshots go out from this task, so every subscriber sees the
    // request before its response.
    prepare(*h.txn, *preparer);
    co_await txns->Publish(h.txn);

    ResponseRead r = co_await in.ReadResponse(h.txn->Req->Method);
    auto headAt = r.resp ? r.headAt : std::chrono::steady_clock::now();
    auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(headAt - h.started);
    reqTimer->Update(duration);
    if (!r.resp) {
      tee->Warn("Error reading response from server: %v", r.headErr);
      break;
    }
    if (r.bodyErr) tee->Warn("Failed to extract response body: %v", r.bodyErr);

    auto done = std::make_shared<HttpTxn>(*h.txn);  // shares Req and UserCtx
    done->Resp = r.resp;
    done->Duration = duration.count();
    prepare(*done, *preparer);
    co_await txns->Publish(std::move(done));

    if (h.upgrade) {
      tee->Info("Upgrading to websocket");
      break;
    }
    if (r.bodyErr) break;
  }
  // Release a request reader that waits to hand over a request nobody will
  // answer. Both readers run in one order (readersExecutor), so no send can
  // start between the two calls.
  lastTxn->cancel();
  lastTxn->close();
  in.Release();
}

// The readers are plain tasks; anything escaping one is a fault of the
// capture, reported on the connection's log. The capture then lets go of
// the connection, which flows on uncaptured: both copies are released and
// the other reader is stopped, so that nothing waits on a reader that is
// gone.
auto reportOn(std::shared_ptr<conn::Tee> tee, std::shared_ptr<TxnChannel> lastTxn) {
  return [tee = std::move(tee), lastTxn = std::move(lastTxn)](std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown fault";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    tee->Error("HTTP capture stopped: %s", what);
    lastTxn->cancel();
    lastTxn->close();
    tee->WriteCopy()->CloseRead();
    tee->ReadCopy()->CloseRead();
  };
}

bool isConnectionLoop(const asio::any_io_executor& ex) {
  auto& context = asio::query(ex, asio::execution::context);
  for (const auto& loop : util::ConnectionLoopExecutors()) {
    if (&asio::query(loop, asio::execution::context) == &context) return true;
  }
  return false;
}

// Where a connection's two readers run, and their copies' pipes wait. They share a channel whose cancel
// and close must not interleave with a send, so they need one order, and
// nothing more: what they touch of the connection (its copies) is safe
// from any thread. A connection loop (one thread) gives that order by
// itself, also under the strand of a connection that lives on one, where
// the strand would only add a hand-off and a heap-allocated executor to
// every wait of theirs. Elsewhere (a pool of threads, as in tests) a
// strand: the connection's own or a new one.
asio::any_io_executor readersExecutor(const asio::any_io_executor& connection) {
  if (const auto* strand = connection.target<asio::strand<asio::any_io_executor>>()) {
    if (isConnectionLoop(strand->get_inner_executor())) return strand->get_inner_executor();
    return connection;
  }
  if (isConnectionLoop(connection)) return connection;
  return asio::make_strand(connection);
}

}  // namespace

Http::Http(std::size_t queuedSnapshots)
    : Txns(HttpTxnHub::NewBroadcast(util::Executor(), queuedSnapshots > 0 ? kQueuedBatches : 0)),
      reqGauge(std::make_shared<metrics::Gauge>()),
      reqMeter(std::make_shared<metrics::Meter>()),
      reqTimer(std::make_shared<metrics::Timer>()),
      batcher_(std::make_shared<SnapshotBatcher>(Txns, util::Executor(), queuedSnapshots)) {}

std::shared_ptr<Http> NewHttp(std::size_t queuedSnapshots) { return std::make_shared<Http>(queuedSnapshots); }

void Http::SetPreparer(Preparer prepare) {
  preparer_->store(prepare ? std::make_shared<const Preparer>(std::move(prepare)) : nullptr);
}

void Http::Prepare(HttpTxn& txn) const { prepare(txn, *preparer_); }

conn::ConnPtr Http::WrapConn(conn::ConnPtr c, std::any ctx) {
  auto readers = readersExecutor(c->GetExecutor());
  auto tee = std::make_shared<CapturedTee>(std::move(c), readers);
  auto lastTxn = std::make_shared<TxnChannel>(readers, 0);
  asio::co_spawn(readers, readRequests(tee, lastTxn, std::move(ctx), reqMeter), reportOn(tee, lastTxn));
  asio::co_spawn(readers, readResponses(tee, lastTxn, batcher_, reqTimer, preparer_), reportOn(tee, lastTxn));
  return tee;
}

}  // namespace holvo::proto
