// The inspector's view of HTTP traffic: a JSON record per captured
// transaction, the most recent ones kept for pages that open later, each
// completed one pushed to the open pages, the page itself at "/http/in",
// and "/http/in/replay", which sends a captured request once more.
//
// The capture waits until every listener has taken a transaction, so the
// view takes each at once: it enters a request as it comes (no more than
// its head is copied), and queues a response for a task of its own that
// completes the record and writes it for the open pages. When that task
// falls too far behind, responses are left out (and logged) rather than
// held up or piled up.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/mvc/mvc.h"
#include "client/views/web/exchange.h"
#include "client/views/web/record.h"
#include "client/views/web/replay_store.h"
#include "client/views/web/serialize.h"
#include "log/logger.h"
#include "proto/http.h"
#include "util/ring.h"

namespace holvo::client::views::web {

class WebView;

// How many records the page starts with, plus one (a ring keeps one less).
inline constexpr std::size_t kRecentTxns = 20;

// How far the completion of records may fall behind the capture: at most
// this many responses taken and not yet written, holding at most this many
// body bytes (a single one of any size is always taken).
inline constexpr std::size_t kMaxPendingResponses = 64;
inline constexpr std::size_t kMaxPendingBytes = 64 * 1024 * 1024;
// Falling behind is reported when it begins and when the queue is half
// empty again, each at most this often: under a steady overload it comes
// and goes many times a second.
inline constexpr std::chrono::seconds kBehindReportInterval{10};

class WebHttpView : public mvc::View, public log::Logger, public std::enable_shared_from_this<WebHttpView> {
 public:
  WebHttpView(std::shared_ptr<mvc::Controller> ctl, std::shared_ptr<WebView> webview,
              std::shared_ptr<proto::Http> http, ReplayLimits limits);

  log::PrefixLogger& GetLogger() override { return logger_; }
  boost::asio::awaitable<void> Shutdown() override { co_return; }

 private:
  friend std::shared_ptr<WebHttpView> newWebHttpView(std::shared_ptr<mvc::Controller>,
                                                     std::shared_ptr<WebView>, std::shared_ptr<proto::Http>,
                                                     ReplayLimits);
  // The live feed (http_feed.cpp): takes each transaction from the
  // capture, enters and completes its record, and writes it for the open
  // pages.
  static boost::asio::awaitable<void> updateHttp(std::shared_ptr<WebHttpView> self);
  // Completes the records of queued responses, in the order taken.
  static boost::asio::awaitable<void> completeRecords(std::shared_ptr<WebHttpView> self);
  void announceRequest(const proto::HttpTxn& txn);
  // Hands a response to completeRecords, or leaves it out when that is too
  // far behind. Called from updateHttp only.
  void queueResponse(proto::HttpTxnPtr txn);
  // Completes the record with the response; null when the response part
  // cannot be made (logged).
  Record completeRecord(const proto::HttpTxn& txn);
  // Completes the record; its JSON text when a page is open to read it,
  // else nothing.
  std::optional<std::string> announceResponse(proto::HttpTxnPtr txn);
  // The routes (http_routes.cpp): the page and the replay form, and the
  // JSON API's prefix.
  void registerRoutes();
  // Runs a route; a crash in it ends only this request: the trace is
  // logged after `failed` and is the 500 answer (a JSON error for the API).
  boost::asio::awaitable<void> guarded(Exchange& ex, boost::asio::awaitable<void> route, std::string_view failed,
                                       bool json);
  boost::asio::awaitable<void> servePage(Exchange& ex);
  boost::asio::awaitable<void> page(Exchange& ex);
  boost::asio::awaitable<void> serveReplay(Exchange& ex);
  boost::asio::awaitable<void> replay(Exchange& ex);
  // What a replay of the record sends: its tunnel and its request's bytes,
  // and whether its body was cut at capture. Nothing when no record has
  // the id.
  struct ReplaySource {
    mvc::Tunnel tunnel;
    std::string raw;
    bool cut = false;
  };
  std::optional<ReplaySource> replaySource(std::string_view id);

  // The JSON API (http_api.cpp).
  boost::asio::awaitable<void> serveApi(Exchange& ex);
  boost::asio::awaitable<void> apiRoute(Exchange& ex);
  boost::asio::awaitable<void> apiTunnels(Exchange& ex);
  void apiRequests(Exchange& ex, std::string_view query);
  void apiRequest(Exchange& ex, std::string_view id);
  boost::asio::awaitable<void> apiReplay(Exchange& ex, std::string_view id);
  boost::asio::awaitable<void> apiClear(Exchange& ex);

  log::PrefixLogger logger_;
  // Responses on their way from updateHttp to completeRecords, counted
  // with their body bytes until their records are written.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, proto::HttpTxnPtr)> pending_;
  std::atomic<std::size_t> pendingCount_ = 0;
  std::atomic<std::size_t> pendingBytes_ = 0;
  // updateHttp's own: whether it is leaving responses out, how many it
  // left out since it last said so, and when it last reported either way.
  bool behind_ = false;
  std::size_t leftOut_ = 0;
  std::optional<std::chrono::steady_clock::time_point> warnedAt_, caughtUpAt_;
  std::shared_ptr<WebView> webview;
  std::shared_ptr<mvc::Controller> ctl;
  std::shared_ptr<proto::Http> httpProto;

  // Guards the records: updateHttp enters them and completeRecords
  // completes them while the routes write and look them up. Never held
  // while waiting, nor while a record is written.
  std::mutex mu_;
  // Made anew when the list is cleared.
  std::unique_ptr<util::Ring<Record>> HttpRequests = std::make_unique<util::Ring<Record>>(kRecentTxns);
  // Records that have left the page can still be replayed.
  ReplayStore replayable_;
};

std::shared_ptr<WebHttpView> newWebHttpView(std::shared_ptr<mvc::Controller> ctl,
                                            std::shared_ptr<WebView> webview,
                                            std::shared_ptr<proto::Http> http, ReplayLimits limits = {});

}  // namespace holvo::client::views::web
