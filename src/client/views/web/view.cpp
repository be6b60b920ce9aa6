/*
 * Ties the web inspector together. NewWebView builds the view, registers its routes and starts
 * serve, which opens the listener, publishes the bound address to waiting callers and then runs
 * the accept loop. Each request enters through handle, which turns away unknown Host headers
 * before the router picks a route. The bound address, the machine's names and the tunnels' public
 * URLs decide which hosts are known; the feed's allowed origins come from the Host header and
 * those URLs. The coroutines that outlive their caller take the view as a shared_ptr, which keeps
 * it alive.
 */
#include "client/views/web/view.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/assets/assets.h"
#include "client/views/web/http.h"
#include "client/views/web/metrics.h"
#include "client/views/web/security.h"
#include "client/views/web/server.h"
#include "conn/address.h"
#include "util/runtime.h"

namespace holvo::client::views::web {

namespace asio = boost::asio;

namespace {

// "/" and every path no other route takes: the page.
asio::awaitable<void> redirectToPage(Exchange& ex) {
  ex.response.result(http::status::found);
  ex.response.set(http::field::location, "/http/in");
  if (ex.request.method() == http::verb::get) {
    ex.response.set(http::field::content_type, "text/html; charset=utf-8");
    ex.response.body() = "<a href=\"/http/in\">Found</a>.\n\n";
  }
  co_return;
}

// The page's files. The router hands over only canonical paths under
// "/static/", so nothing outside assets/client/static/ is reachable.
asio::awaitable<void> serveStatic(Exchange& ex, WebView& view) {
  auto target = ParseTarget(ex.request.target());
  // "/static/css/a.css" becomes "/assets/client/static/css/a.css", and the asset name is that
  // without its leading slash. A target that does not parse leaves only the directory.
  std::string name = CleanPath("/assets/client/" + (target ? target->path.substr(1) : std::string()));
  name = name.substr(1);
  if (name.ends_with('/')) name.pop_back();
  auto asset = assets::Asset(name);
  if (asset.err) {
    view.Warn("Error serving static file: %s", asset.err.Message());
    PlainText(ex.response, http::status::not_found, "404 page not found\n");
    co_return;
  }
  ex.response.result(http::status::ok);
  // No Content-Type is set here; FinishResponse sniffs one from the body when there is none.
  ex.response.body() = std::move(asset.value);
}

}  // namespace

// boundAddr_ copies the member addr_, as the parameter has been moved from by then, and listening_
// draws on listenResult_; both rely on the order in which the members are declared.
WebView::WebView(std::shared_ptr<mvc::Controller> controller, std::string addr, WebViewOptions options)
    : ctl(std::move(controller)),
      wsMessages(util::Broadcast<FeedMessage>::NewBroadcast(util::Executor())),
      router(std::make_shared<Router>()),
      logger_(log::NewPrefixLogger("view", "web")),
      addr_(std::move(addr)),
      boundAddr_(addr_),
      options_(options),
      listening_(listenResult_.get_future().share()) {}

std::shared_ptr<WebView> NewWebView(std::shared_ptr<mvc::Controller> ctl, std::string addr,
                                    WebViewOptions options) {
  auto view = std::make_shared<WebView>(std::move(ctl), std::move(addr), options);
  // The routes hold the view weakly: the server's handler already keeps it.
  std::weak_ptr<WebView> weak = view;
  // The view owns the router, so a route holding the view strongly would form a cycle that is
  // never freed.
  view->router->Handle("/", [](Exchange& ex) { return redirectToPage(ex); });
  view->router->Handle("/static/", [weak](Exchange& ex) { return serveStatic(ex, *weak.lock()); });
  view->router->Handle("/_ws", [weak](Exchange& ex) { return WebView::feedPage(weak.lock(), ex); });
  view->router->Handle("/metrics", [weak](Exchange& ex) { return ServeMetrics(ex, *weak.lock()->ctl); });
  view->Info("Serving web interface on %s", view->addr_);
  // Started last, so the routes are in place before a request can arrive.
  view->ctl->Go([view] { return WebView::serve(view); });
  return view;
}

asio::awaitable<void> WebView::serve(std::shared_ptr<WebView> self) {
  Server server([self](Exchange& ex) { return self->handle(ex); }, self->options_.sessionIdleTimeout);
  auto err = co_await server.Listen(self->addr_);
  if (err) {
    // The program runs on without an inspector.
    self->listenResult_.set_value(std::nullopt);
    co_return;
  }
  auto endpoint = server.LocalEndpoint();
  self->boundAddr_ =
      conn::JoinHostPort(conn::SplitHostOptionalPort(self->addr_).host, std::to_string(endpoint.port()));
  // Awaited before Serve, so the first request already finds the names; until then new connections
  // wait in the listener's backlog.
  if (!IsLoopbackAddr(self->addr_)) co_await findMachineNames(self);
  self->listenResult_.set_value(endpoint);
  std::vector<std::function<void(const std::string&)>> callbacks;
  {
    std::lock_guard lock(self->listenMu_);
    self->listened_ = true;
    // The flag and the swap share one lock, so a callback is either in this list or called
    // directly by WhenListening, never lost or run twice. The calls come after the unlock, since a
    // callback that used WhenListening again would otherwise deadlock.
    callbacks.swap(self->whenListening_);
  }
  for (auto& callback : callbacks) callback("http://" + self->boundAddr_);
  co_await server.Serve();
}

void WebView::WhenListening(std::function<void(const std::string& url)> callback) {
  {
    std::lock_guard lock(listenMu_);
    if (!listened_) {
      whenListening_.push_back(std::move(callback));
      return;
    }
  }
  callback("http://" + boundAddr_);
}

// The host name and, when the resolver knows one, its canonical (fully
// qualified) form. The addresses of the machine's interfaces need no list:
// every IP literal is accepted.
asio::awaitable<void> WebView::findMachineNames(std::shared_ptr<WebView> self) {
  char name[256] = {};
  // One byte less than the array, which starts zeroed, keeps the name terminated even if it is cut
  // short. Without a name the list stays empty.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') co_return;
  std::vector<std::string> names{name};
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(name, "", asio::ip::tcp::resolver::canonical_name,
                                                       asio::as_tuple(asio::use_awaitable));
  // A failed lookup still leaves the plain host name to be stored.
  if (!ec) {
    for (const auto& r : results) {
      if (!r.host_name().empty() && std::find(names.begin(), names.end(), r.host_name()) == names.end()) {
        names.push_back(r.host_name());
      }
    }
  }
  std::lock_guard lock(self->namesMu_);
  self->machineNames_ = std::move(names);
}

// A page counts as open from before it registers with the hub until it
// has left, so every message put into the hub after its registration is
// written for it.
asio::awaitable<void> WebView::feedPage(std::shared_ptr<WebView> self, Exchange& ex) {
  // The destructor lowers the count on every way out, a refused handshake or an exception
  // included.
  struct Open {
    std::atomic<int>& pages;
    explicit Open(std::atomic<int>& n) : pages(n) { ++pages; }
    ~Open() { --pages; }
  };
  Open open(self->openPages_);
  // Kept in this frame because ServeWebSocket takes the list by reference and uses it across its
  // waits.
  auto origins = co_await self->PageOrigins(ex.request);
  WebSocketTimeouts timeouts{self->options_.sendTimeout, self->options_.pageIdleTimeout};
  co_await ServeWebSocket(ex, self->wsMessages, origins, timeouts, *self);
}

std::vector<std::string> WebView::tunnelUrls(const mvc::StatePtr& state) {
  std::vector<std::string> urls;
  if (!state) return urls;
  for (const auto& t : state->GetTunnels()) urls.push_back(t.PublicUrl);
  return urls;
}

asio::awaitable<bool> WebView::KnownHost(const Request& req) {
  std::string_view host = req[http::field::host];
  std::vector<std::string> names;
  {
    std::lock_guard lock(namesMu_);
    // Copied so that the lock is released before the wait for the state below.
    names = machineNames_;
  }
  // The local names are tried first; the controller's state is fetched only when they do not
  // match.
  if (IsLocalInspectorHost(host, boundAddr_, names)) co_return true;
  co_return IsTunnelHost(host, tunnelUrls(co_await ctl->State()));
}

asio::awaitable<std::vector<Origin>> WebView::PageOrigins(const Request& req) {
  co_return ServedOrigins(req[http::field::host], tunnelUrls(co_await ctl->State()));
}

asio::awaitable<void> WebView::handle(Exchange& ex) {
  // Checked ahead of routing, so it covers static files, metrics and the feed alike.
  bool known = co_await KnownHost(ex.request);
  if (!known) {
    PlainText(ex.response, http::status::forbidden, "403 Forbidden: unknown host\n");
    co_return;
  }
  co_await router->Serve(ex);
}

mvc::ViewPtr WebView::NewHttpView(std::shared_ptr<proto::Http> http) {
  // shared_from_this throws unless a shared_ptr owns the view, which NewWebView sees to.
  return newWebHttpView(ctl, shared_from_this(), std::move(http));
}

}  // namespace holvo::client::views::web
