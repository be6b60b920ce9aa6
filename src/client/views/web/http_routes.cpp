// The HTTP view's routes: the page with the recent records, the replay
// form, and the guard that keeps a crash in a route to its own request.
#include "client/views/web/http.h"

#include <stdexcept>

#include "client/assets/assets.h"
#include "client/views/web/api.h"
#include "client/views/web/form.h"
#include "client/views/web/page.h"
#include "client/views/web/router.h"
#include "client/views/web/security.h"
#include "client/views/web/view.h"
#include "util/panic.h"

namespace holvo::client::views::web {

namespace asio = boost::asio;

void WebHttpView::registerRoutes() {
  std::weak_ptr<WebHttpView> weak = weak_from_this();
  webview->router->Handle("/http/in/replay", [weak](Exchange& ex) { return weak.lock()->serveReplay(ex); });
  webview->router->Handle("/http/in", [weak](Exchange& ex) { return weak.lock()->servePage(ex); });
  webview->router->Handle(std::string(kApiPrefix),
                          [weak](Exchange& ex) { return weak.lock()->serveApi(ex); });
}

asio::awaitable<void> WebHttpView::guarded(Exchange& ex, asio::awaitable<void> route, std::string_view failed,
                                           bool json) {
  auto self = shared_from_this();
  std::exception_ptr crash;
  try {
    co_await std::move(route);
  } catch (...) {
    crash = std::current_exception();
  }
  if (!crash) co_return;
  std::string report = util::MakePanicTrace(crash);
  Error("%s: %v", failed, report);
  if (json) {
    JsonError(ex.response, http::status::internal_server_error, report);
  } else {
    PlainText(ex.response, http::status::internal_server_error, report);
  }
}

asio::awaitable<void> WebHttpView::servePage(Exchange& ex) {
  return guarded(ex, page(ex), "HTTP web view failed", false);
}

asio::awaitable<void> WebHttpView::serveReplay(Exchange& ex) {
  return guarded(ex, replay(ex), "Replay failed", false);
}

asio::awaitable<void> WebHttpView::page(Exchange& ex) {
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
  // The page begins with "<html>", which sniffs as HTML.
  ex.response.result(http::status::ok);
  ex.response.body() = std::move(rendered.value);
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
  Record rec = replayable_.Find(id);
  if (!rec) return std::nullopt;
  return ReplaySource{rec->ConnCtx.Tunnel, rec->Req.Raw.Join(), rec->Req.Body.Truncated};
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
