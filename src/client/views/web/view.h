// The web inspector: an HTTP server on the inspect address with its router,
// the redirect to the page, the page's static files and the WebSocket feed
// through which the hub's messages reach every open page.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/mvc/mvc.h"
#include "client/views/web/router.h"
#include "client/views/web/security.h"
#include "client/views/web/server.h"
#include "client/views/web/websocket.h"
#include "log/logger.h"
#include "proto/http.h"
#include "util/broadcast.h"

namespace holvo::client::views::web {

struct WebViewOptions {
  std::chrono::milliseconds sendTimeout = kWebSocketSendTimeout;
  std::chrono::milliseconds pageIdleTimeout = kWebSocketIdleTimeout;
  std::chrono::milliseconds sessionIdleTimeout = kSessionIdleTimeout;
};

class WebView : public mvc::ParentView, public log::Logger, public std::enable_shared_from_this<WebView> {
 public:
  WebView(std::shared_ptr<mvc::Controller> ctl, std::string addr, WebViewOptions options);

  log::PrefixLogger& GetLogger() override { return logger_; }
  mvc::ViewPtr NewHttpView(std::shared_ptr<proto::Http> http) override;
  // The server stops when the process exits.
  boost::asio::awaitable<void> Shutdown() override { co_return; }

  // Resolves once the listener is open, with its address, or has failed,
  // with nothing.
  std::shared_future<std::optional<boost::asio::ip::tcp::endpoint>> Listening() const { return listening_; }
  // Calls back with the inspector's URL ("http://" and the bound address)
  // once the listener is open: at once when it is already, never when it
  // failed. The call comes on the serving task's loop.
  void WhenListening(std::function<void(const std::string& url)> callback);

  // Whether a request's Host header names this inspector: its address,
  // localhost or an IP literal with its port, or a tunnel's public host;
  // when it listens beyond loopback, also the machine's names with its
  // port.
  boost::asio::awaitable<bool> KnownHost(const Request& req);

  // The origins of the inspector's own pages as reached by this request.
  boost::asio::awaitable<std::vector<Origin>> PageOrigins(const Request& req);

  // How many pages are on the feed (counted from before they register with
  // wsMessages): records are written as messages only while one is.
  int OpenPages() const { return openPages_.load(); }

  std::shared_ptr<mvc::Controller> ctl;
  std::shared_ptr<util::Broadcast<FeedMessage>> wsMessages;
  std::shared_ptr<Router> router;

 private:
  friend std::shared_ptr<WebView> NewWebView(std::shared_ptr<mvc::Controller>, std::string, WebViewOptions);
  static boost::asio::awaitable<void> serve(std::shared_ptr<WebView> self);
  boost::asio::awaitable<void> handle(Exchange& ex);
  static boost::asio::awaitable<void> feedPage(std::shared_ptr<WebView> self, Exchange& ex);
  static boost::asio::awaitable<void> findMachineNames(std::shared_ptr<WebView> self);
  std::vector<std::string> tunnelUrls(const mvc::StatePtr& state);

  log::PrefixLogger logger_;
  std::string addr_;
  std::string boundAddr_;  // addr_ with the port the listener got; set before serving
  WebViewOptions options_;
  std::promise<std::optional<boost::asio::ip::tcp::endpoint>> listenResult_;
  std::shared_future<std::optional<boost::asio::ip::tcp::endpoint>> listening_;
  std::atomic<int> openPages_ = 0;
  std::mutex listenMu_;
  bool listened_ = false;
  std::vector<std::function<void(const std::string&)>> whenListening_;
  // The machine's names, found once the listener is open when it listens
  // beyond loopback.
  std::mutex namesMu_;
  std::vector<std::string> machineNames_;
};

std::shared_ptr<WebView> NewWebView(std::shared_ptr<mvc::Controller> ctl, std::string addr,
                                    WebViewOptions options = {});

}  // namespace holvo::client::views::web
