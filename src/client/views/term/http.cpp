#include "client/views/term/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/views/term/view.h"
#include "util/utf8.h"

namespace holvo::client::views::term {

namespace asio = boost::asio;


std::string truncatePath(std::string_view path) {
  constexpr std::size_t kMax = 25;
  // Keep the first 25 characters; a stray byte counts as one character and
  // becomes U+FFFD, as a decoder renders it.
  std::string kept;
  std::size_t chars = 0, i = 0;
  bool longer = false;
  std::string decoded;
  while (i < path.size()) {
    if (chars == kMax) {
      longer = true;
      break;
    }
    std::size_t len = util::RuneLength(path, i);
    if (len == 0) {
      decoded += "\xEF\xBF\xBD";
      i += 1;
    } else {
      decoded.append(path.substr(i, len));
      i += len;
    }
    ++chars;
  }
  std::string result = longer ? decoded : std::string(path);
  if (result.size() <= kMax) return result;
  // Too many bytes: the longest start of whole characters within 25 bytes,
  // stopping before the first byte that is not UTF-8.
  std::size_t end = 0;
  while (end < result.size()) {
    std::size_t len = util::RuneLength(result, end);
    if (len == 0 || end + len > kMax) break;
    end += len;
  }
  return result.substr(0, end);
}

std::uint16_t statusColor(std::string_view status) {
  if (status.empty()) return kWhite;
  switch (status[0]) {
    case '3':
      return kCyan;
    case '4':
      return kYellow;
    case '5':
      return kRed;
    default:
      return kWhite;
  }
}

HttpView::HttpView(std::shared_ptr<mvc::Controller> ctl, std::shared_ptr<TermView> termView,
                   std::shared_ptr<proto::Http> http, int x, int y)
    : ctl_(std::move(ctl)),
      termView_(std::move(termView)),
      httpProto_(std::move(http)),
      logger_(log::NewPrefixLogger("view", "term", "http")),
      area_(NewArea(termView_->GetScreen(), x, y, 70, 15)) {}

asio::awaitable<void> HttpView::Run() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, batch] = co_await txns_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Debug("Got HTTP update");
    for (const auto& txn : *batch) {
      if (!txn->Resp) {
        HttpRequests.Add(std::make_shared<Row>(Row{txn}));
      } else {
        for (auto& row : HttpRequests.Slice()) {
          if (row->txn->Req == txn->Req) row->txn = txn;
        }
      }
    }
    // Once per batch: the screen shows where the batch leaves the rows.
    co_await Render();
  }
}

asio::awaitable<void> HttpView::Render() {
  area_.Clear();
  area_.Printf(0, 0, "HTTP Requests");
  area_.Printf(0, 1, "-------------");
  int i = 0;
  for (const auto& row : HttpRequests.Slice()) {
    const auto& txn = row->txn;
    area_.APrintf(kWhite, 0, 3 + i, "%s %v", txn->Req->Method, truncatePath(txn->Req->URL.Path));
    if (txn->Resp) area_.APrintf(statusColor(txn->Resp->Status), 30, 3 + i, "%s", txn->Resp->Status);
    ++i;
  }
  co_await termView_->Flush();
}

std::shared_ptr<HttpView> newTermHttpView(std::shared_ptr<mvc::Controller> ctl, std::shared_ptr<TermView> termView,
                                          std::shared_ptr<proto::Http> http, int x, int y) {
  auto v = std::make_shared<HttpView>(ctl, std::move(termView), std::move(http), x, y);
  // Subscribed from the moment it is made, so no request made after start-up
  // is missed.
  v->txns_ = v->httpProto_->Txns->RegNow();
  ctl->Go([v]() -> asio::awaitable<void> { co_await v->Run(); });
  return v;
}

}  // namespace holvo::client::views::term
