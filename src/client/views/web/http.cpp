#include "client/views/web/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "client/assets/assets.h"
#include "client/views/web/api.h"
#include "client/views/web/body.h"
#include "client/views/web/page.h"
#include "client/views/web/router.h"
#include "client/views/web/security.h"
#include "client/views/web/view.h"
#include "proto/dump.h"
#include "util/id.h"
#include "util/panic.h"
#include "util/runtime.h"

namespace holvo::client::views::web {

namespace asio = boost::asio;

WebHttpView::WebHttpView(std::shared_ptr<mvc::Controller> controller, std::shared_ptr<WebView> view,
                         std::shared_ptr<proto::Http> http, ReplayLimits limits)
    : logger_(log::NewPrefixLogger("view", "web", "http")),
      pending_(util::Executor(), kMaxPendingResponses),
      webview(std::move(view)),
      ctl(std::move(controller)),
      httpProto(std::move(http)),
      limits_(limits) {}

namespace {
using Record = std::shared_ptr<SerializedTxn>;
std::shared_ptr<void> prepareRecord(const proto::HttpTxn& txn);
}  // namespace

std::shared_ptr<WebHttpView> newWebHttpView(std::shared_ptr<mvc::Controller> ctl,
                                            std::shared_ptr<WebView> webview,
                                            std::shared_ptr<proto::Http> http, ReplayLimits limits) {
  auto view = std::make_shared<WebHttpView>(std::move(ctl), std::move(webview), std::move(http), limits);
  view->httpProto->SetPreparer(prepareRecord);
  view->ctl->Go([view] { return WebHttpView::updateHttp(view); });
  view->ctl->Go([view] { return WebHttpView::completeRecords(view); });
  view->registerRoutes();
  return view;
}

asio::awaitable<void> WebHttpView::updateHttp(std::shared_ptr<WebHttpView> self) {
  auto txns = co_await self->httpProto->Txns->Reg();
  for (;;) {
    auto [ec, txn] = co_await txns->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // UserCtx is written here only, so reading it here is safe.
    if (!txn->UserCtx->has_value()) {
      self->announceRequest(*txn);
      continue;
    }
    self->queueResponse(std::move(txn));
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

namespace {

// A wire form as a record keeps it: the head and tail that the dump made,
// and the body where the captured message holds it.
CapturedBytes captured(proto::WireForm wire, std::shared_ptr<const void> owner) {
  return CapturedBytes{std::move(wire.head), wire.body, std::move(wire.tail), std::move(owner)};
}

// The pieces meet at line ends or chunk sizes, ASCII bytes that neither end
// nor continue a longer character, so the whole is valid when each is.
bool validUtf8(const proto::WireForm& wire) {
  return ValidUtf8(wire.head) && ValidUtf8(wire.body) && ValidUtf8(wire.tail);
}

// A part of a record that prepareRecord made, as a snapshot's Prepared
// holds it. Every view of the capture sees the snapshot, but only the first
// to take the part may have it: the others make their own.
template <class T>
class Prepared {
 public:
  explicit Prepared(T value) : value_(std::move(value)) {}
  static std::optional<T> Take(const std::shared_ptr<void>& prepared) {
    auto self = std::static_pointer_cast<Prepared>(prepared);
    if (!self || self->taken_.test_and_set()) return std::nullopt;
    return std::move(self->value_);
  }

 private:
  std::atomic_flag taken_;
  T value_;
};

// What prepareRecord made of a snapshot: a record for a request snapshot,
// a response part for a response snapshot.
std::optional<Record> takeRecord(const proto::HttpTxn& txn) {
  if (txn.Resp) return std::nullopt;
  return Prepared<Record>::Take(txn.Prepared);
}
std::optional<SerializedResponse> takeResponse(const proto::HttpTxn& txn) {
  if (!txn.Resp) return std::nullopt;
  return Prepared<SerializedResponse>::Take(txn.Prepared);
}

// A request's record, all but its id: made from the snapshot alone.
util::Result<Record> makeRecord(const proto::HttpTxn& txn) {
  const proto::HttpRequest& req = *txn.Req;
  auto raw = proto::WireRequestOut(req, true);
  if (raw.err) return {{}, raw.err};
  auto rec = std::make_shared<SerializedTxn>();
  rec->Start = std::chrono::floor<std::chrono::seconds>(txn.Start).time_since_epoch().count();
  // Anything but a ConnectionContext here is a programming error: the
  // throw crashes the task.
  rec->ConnCtx = std::any_cast<mvc::ConnectionContext>(txn.ConnUserCtx);
  rec->Req.Binary = !validUtf8(raw.value);
  rec->Req.Raw = captured(std::move(raw.value), txn.Req);
  rec->Req.MethodPath = req.Method + " " + req.URL.Path;
  rec->Req.Params = ParseQuery(req.URL.RawQuery).value;
  rec->Req.Header = req.header;
  rec->Req.Body = makeBody(req.header, req.BodyBytes, req.BodyTruncated, txn.Req);
  return {std::move(rec), {}};
}

// A record's response part, made from the snapshot alone. The record keeps
// the captured bytes themselves (not their Base64 text, a third larger) and
// shares them with the capture's snapshot.
util::Result<SerializedResponse> makeResponse(const proto::HttpTxn& txn) {
  const proto::HttpResponse& resp = *txn.Resp;
  auto raw = proto::WireResponse(resp, txn.Req->Method);
  if (raw.err) return {{}, raw.err};
  SerializedResponse filled;
  filled.Binary = !validUtf8(raw.value);
  filled.Raw = captured(std::move(raw.value), txn.Resp);
  filled.Status = resp.Status;
  filled.Header = resp.header;
  filled.Body = makeBody(resp.header, resp.BodyBytes, resp.BodyTruncated, txn.Resp);
  return {std::move(filled), {}};
}

// Runs on the captured connections' loops (see Http::SetPreparer). What
// fails here is made again by the view itself, which reports the failure.
std::shared_ptr<void> prepareRecord(const proto::HttpTxn& txn) {
  try {
    if (!txn.Resp) {
      auto made = makeRecord(txn);
      if (made.err) return nullptr;
      return std::make_shared<Prepared<Record>>(std::move(made.value));
    }
    auto made = makeResponse(txn);
    if (made.err) return nullptr;
    return std::make_shared<Prepared<SerializedResponse>>(std::move(made.value));
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

void WebHttpView::announceRequest(const proto::HttpTxn& txn) {
  Record rec;
  if (auto prepared = takeRecord(txn)) {
    rec = std::move(*prepared);
  } else {
    auto made = makeRecord(txn);
    if (made.err) {
      Error("Failed to dump request: %v", made.err);
      return;
    }
    rec = std::move(made.value);
  }
  rec->Id = util::RandId(8);
  *txn.UserCtx = rec;

  std::lock_guard lock(mu_);
  keepForReplay(rec);
  HttpRequests->Add(rec);
}

void WebHttpView::keepForReplay(const Record& rec) {
  idToTxn[rec->Id] = rec;
  replayable_.push_back({rec, TextsLength(rec->Req)});
  replayableBytes_ += replayable_.back().bytes;
  dropOldest();
}

void WebHttpView::countResponse(const Record& rec) {
  // Responses mostly come in the order of their requests: look from the
  // newest. A record that was dropped already is not found.
  auto it = std::find_if(replayable_.rbegin(), replayable_.rend(), [&](const auto& k) { return k.rec == rec; });
  if (it == replayable_.rend()) return;
  std::size_t more = TextsLength(rec->Resp);
  it->bytes += more;
  replayableBytes_ += more;
  dropOldest();
}

// The newest record stays, even when it alone is over the byte limit, until
// a newer one comes.
void WebHttpView::dropOldest() {
  while (replayable_.size() > 1 &&
         (replayable_.size() > limits_.records || replayableBytes_ > limits_.bytes)) {
    Replayable old = std::move(replayable_.front());
    replayable_.pop_front();
    replayableBytes_ -= old.bytes;
    if (auto it = idToTxn.find(old.rec->Id); it != idToTxn.end() && it->second == old.rec) idToTxn.erase(it);
    dropped_.push_back(std::move(old.rec));
    droppedBytes_ += old.bytes;
  }
  // Dropped records are freed on a connection loop, a batch at a time: their
  // memory came from the loops' heaps, and freed here each free would
  // contend with the loops for their heaps' locks, on the one thread that
  // every transaction passes.
  if (dropped_.size() >= kFreeBatchRecords || droppedBytes_ >= kFreeBatchBytes) {
    boost::asio::post(util::ConnectionExecutor(), [gone = std::move(dropped_)] {});
    dropped_.clear();
    droppedBytes_ = 0;
  }
}

std::optional<std::string> WebHttpView::announceResponse(proto::HttpTxnPtr txn) {
  auto rec = std::any_cast<Record>(*txn->UserCtx);
  if (!txn->Resp) return std::nullopt;
  SerializedResponse filled;
  if (auto prepared = takeResponse(*txn)) {
    filled = std::move(*prepared);
  } else {
    auto made = makeResponse(*txn);
    if (made.err) {
      Error("Failed to dump response: %v", made.err);
      return std::nullopt;
    }
    filled = std::move(made.value);
  }

  {
    std::lock_guard lock(mu_);
    rec->Duration = txn->Duration;
    rec->Resp = std::move(filled);
    countResponse(rec);
  }
  // Without a page to read it, the text would be thrown away: a page that
  // opens later gets the record with the page.
  if (webview->OpenPages() == 0) return std::nullopt;
  // The record is complete and only read from now on, so it is written
  // without the lock, which would keep updateHttp from entering requests.
  // Our JSON writer has no failure to report.
  return ToJson(*rec);
}

void WebHttpView::registerRoutes() {
  std::weak_ptr<WebHttpView> weak = weak_from_this();
  webview->router->Handle("/http/in/replay", [weak](Exchange& ex) { return weak.lock()->serveReplay(ex); });
  webview->router->Handle("/http/in", [weak](Exchange& ex) { return weak.lock()->servePage(ex); });
  webview->router->Handle(std::string(kApiPrefix), [weak](Exchange& ex) { return weak.lock()->serveApi(ex); });
}

asio::awaitable<void> WebHttpView::servePage(Exchange& ex) {
  auto self = shared_from_this();
  std::exception_ptr crash;
  std::string page;
  try {
    auto tpl = assets::Asset("assets/client/page.html");
    if (tpl.err) throw std::runtime_error(tpl.err.Message());
    auto state = co_await ctl->State();
    std::vector<mvc::Tunnel> tunnels;
    if (state) tunnels = state->GetTunnels();
    std::string payload;
    {
      std::lock_guard lock(mu_);
      auto recent = HttpRequests->Slice();
      std::vector<const SerializedTxn*> txns;
      for (const auto& r : recent) txns.push_back(r.get());
      payload = PayloadJson(txns, tunnels);
    }
    auto rendered = RenderPage(tpl.value, payload);
    if (rendered.err) throw std::runtime_error(rendered.err.Message());
    page = std::move(rendered.value);
  } catch (...) {
    crash = std::current_exception();
  }
  if (crash) {
    std::string report = util::MakePanicTrace(crash);
    Error("HTTP web view failed: %v", report);
    PlainText(ex.response, http::status::internal_server_error, report);
    co_return;
  }
  // The page begins with "<html>", which sniffs as HTML.
  ex.response.result(http::status::ok);
  ex.response.body() = std::move(page);
}

asio::awaitable<void> WebHttpView::serveReplay(Exchange& ex) {
  auto self = shared_from_this();
  std::exception_ptr crash;
  try {
    co_await replay(ex);
  } catch (...) {
    crash = std::current_exception();
  }
  if (crash) {
    std::string report = util::MakePanicTrace(crash);
    Error("Replay failed: %v", report);
    PlainText(ex.response, http::status::internal_server_error, report);
  }
}

namespace {

bool isFormPost(const Request& req) {
  auto m = req.method();
  if (m != http::verb::post && m != http::verb::put && m != http::verb::patch) return false;
  std::string_view type = req[http::field::content_type];
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type == "application/x-www-form-urlencoded";
}

// The first "txnid" of the form: body fields before query fields.
std::string txnId(const Request& req) {
  if (isFormPost(req)) {
    auto body = ParseQuery(req.body()).value;
    if (auto it = body.find("txnid"); it != body.end() && !it->second.empty()) return it->second.front();
  }
  auto target = ParseTarget(req.target());
  if (!target) return "";
  auto query = ParseQuery(target->query).value;
  if (auto it = query.find("txnid"); it != query.end() && !it->second.empty()) return it->second.front();
  return "";
}

}  // namespace

std::optional<WebHttpView::ReplaySource> WebHttpView::replaySource(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = idToTxn.find(id);
  if (it == idToTxn.end()) return std::nullopt;
  return ReplaySource{it->second->ConnCtx.Tunnel, it->second->Req.Raw.Join(), it->second->Req.Body.Truncated};
}

asio::awaitable<void> WebHttpView::replay(Exchange& ex) {
  // A page of another site may send requests here; only the inspector's
  // own can send them with the header, and from its own origin.
  std::string refused = CheckStateChange(ex.request, co_await webview->PageOrigins(ex.request));
  if (!refused.empty()) {
    PlainText(ex.response, http::status::forbidden, std::move(refused));
    co_return;
  }
  auto source = replaySource(txnId(ex.request));
  if (!source) {
    PlainText(ex.response, http::status::bad_request, "Bad Request\n");
    co_return;
  }
  if (source->cut) {
    // Only the first part of its body was kept; sending that would be a
    // different request.
    PlainText(ex.response, http::status::bad_request, std::string(kCutBodyRefusal) + "\n");
    co_return;
  }
  co_await ctl->PlayRequest(std::move(source->tunnel), std::move(source->raw));
  ex.response.result(http::status::ok);
  ex.response.body() = "OK";
}

}  // namespace holvo::client::views::web
