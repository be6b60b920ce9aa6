// MetricsServer: holvod's metrics on an address of their own, for a
// scraper. GET (or HEAD) /metrics answers with the text; other paths get
// 404, other methods 405. Off unless an address is given.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/settings.h"
#include "util/error.h"

namespace holvo::server {

// A listen address as -tunnelAddr takes it ("host:port", ":port" for
// every interface), or a bare port, which means loopback: metrics are
// for the operator's own scraper unless said otherwise. Errors name the
// address.
util::Result<boost::asio::ip::tcp::endpoint> ResolveMetricsAddress(std::string_view addr);

class MetricsServer : public std::enable_shared_from_this<MetricsServer> {
 public:
  using Render = std::function<std::string()>;

  // Binds now, so that a taken address fails before holvod starts
  // anything else.
  static util::Result<std::shared_ptr<MetricsServer>> Listen(
      boost::asio::any_io_executor executor, std::string_view addr,
      std::chrono::milliseconds requestTimeout = kMetricsRequestTimeout);

  boost::asio::ip::tcp::endpoint Endpoint() const { return endpoint_; }
  // Serves until Stop; render makes the text of each scrape.
  void Serve(Render render);
  void Stop();

 private:
  struct Private {};

 public:
  MetricsServer(Private, boost::asio::ip::tcp::acceptor acceptor, std::chrono::milliseconds requestTimeout);

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint endpoint_;
  const std::chrono::milliseconds requestTimeout_;
  Render render_;
  std::atomic<std::size_t> sessions_{0};
};

}  // namespace holvo::server
