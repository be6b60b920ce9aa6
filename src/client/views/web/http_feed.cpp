// The HTTP view's live feed: each transaction the capture publishes enters
// or completes its record, and complete records go to the open pages. The
// capture waits for the view, so the view takes each at once and a task of
// its own writes records for the pages; when that task falls behind,
// responses are left out.
#include "client/views/web/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "client/views/web/view.h"
#include "util/id.h"

namespace holvo::client::views::web {

namespace asio = boost::asio;

asio::awaitable<void> WebHttpView::updateHttp(std::shared_ptr<WebHttpView> self) {
  auto txns = co_await self->httpProto->Txns->Reg();
  for (;;) {
    auto [ec, batch] = co_await txns->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    for (const auto& txn : *batch) {
      // UserCtx is written here only, so reading it here is safe.
      if (!txn->UserCtx->has_value()) {
        self->announceRequest(*txn);
      } else {
        self->queueResponse(txn);
      }
    }
  }
}

namespace {

std::size_t bodyBytes(const proto::HttpTxn& txn) { return txn.Resp ? txn.Resp->BodyBytes.size() : 0; }

// Whether a report made at `last` is long enough ago for the next; notes
// the new one when it is.
bool reportDue(std::optional<std::chrono::steady_clock::time_point>& last) {
  auto now = std::chrono::steady_clock::now();
  if (last && now - *last < kBehindReportInterval) return false;
  last = now;
  return true;
}

}  // namespace

void WebHttpView::queueResponse(proto::HttpTxnPtr txn) {
  // The queue and its task are there for the JSON that open pages read:
  // with no page and nothing queued ahead, the record is completed here, in
  // its turn, without the hand-off.
  if (pendingCount_.load() == 0 && webview->OpenPages() == 0) {
    completeRecord(*txn);
    return;
  }
  std::size_t bytes = bodyBytes(*txn);
  std::size_t count = pendingCount_.load();
  bool room =
      count == 0 || (count < kMaxPendingResponses && pendingBytes_.load() + bytes <= kMaxPendingBytes);
  if (room) {
    // Counted before it is sent, so completeRecords never counts it off first.
    ++pendingCount_;
    pendingBytes_ += bytes;
    if (pending_.try_send(boost::system::error_code{}, txn)) {
      if (behind_ && count < kMaxPendingResponses / 2) {
        behind_ = false;
        if (reportDue(caughtUpAt_)) {
          Info("Inspector caught up; %d responses were left out", leftOut_);
          leftOut_ = 0;
        }
      }
      return;
    }
    --pendingCount_;
    pendingBytes_ -= bytes;
  }
  ++leftOut_;
  if (!behind_) {
    behind_ = true;
    if (reportDue(warnedAt_)) {
      Warn("Inspector falls behind the traffic: responses are left out until it catches up (first: %s %s)",
           txn->Req->Method, txn->Req->URL.Path);
    }
  }
}

asio::awaitable<void> WebHttpView::completeRecords(std::shared_ptr<WebHttpView> self) {
  for (;;) {
    auto [ec, txn] = co_await self->pending_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::size_t bytes = bodyBytes(*txn);
    auto text = self->announceResponse(std::move(txn));
    if (text) {
      FeedMessage message = std::make_shared<const std::string>(std::move(*text));
      text.reset();
      // Waits until every open page's writer has taken it.
      co_await self->webview->wsMessages->In(std::move(message));
    }
    self->pendingBytes_ -= bytes;
    --self->pendingCount_;
  }
}

void WebHttpView::announceRequest(const proto::HttpTxn& txn) {
  auto made = TakeRecord(txn);
  if (made.err) {
    Error("Failed to dump request: %v", made.err);
    return;
  }
  Record rec = std::move(made.value);
  rec->Id = util::RandId(8);
  *txn.UserCtx = rec;

  std::lock_guard lock(mu_);
  replayable_.Keep(rec);
  HttpRequests->Add(rec);
}

Record WebHttpView::completeRecord(const proto::HttpTxn& txn) {
  auto rec = std::any_cast<Record>(*txn.UserCtx);
  if (!txn.Resp) return nullptr;
  auto made = TakeResponse(txn);
  if (made.err) {
    Error("Failed to dump response: %v", made.err);
    return nullptr;
  }
  std::lock_guard lock(mu_);
  rec->Duration = txn.Duration;
  rec->Resp = std::move(made.value);
  replayable_.CountResponse(rec);
  return rec;
}

std::optional<std::string> WebHttpView::announceResponse(proto::HttpTxnPtr txn) {
  Record rec = completeRecord(*txn);
  if (!rec) return std::nullopt;
  // Without a page to read it, the text would be thrown away: a page that
  // opens later gets the record with the page.
  if (webview->OpenPages() == 0) return std::nullopt;
  // The record is complete and only read from now on, so it is written
  // without the lock, which would keep updateHttp from entering requests.
  // Our JSON writer has no failure to report.
  return ToJson(*rec);
}

}  // namespace holvo::client::views::web
