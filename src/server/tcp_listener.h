// TcpListener: the public port of one tcp tunnel. Every connection on it
// is a visitor of that tunnel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "server/context.h"
#include "server/registry.h"
#include "util/error.h"

namespace holvo::server {

class TcpListener final : public PortListener, public std::enable_shared_from_this<TcpListener> {
 public:
  // Binds ctx.tcpHost:port (0: a free port); nothing is accepted before
  // Start.
  static util::Result<std::shared_ptr<TcpListener>> Open(const std::shared_ptr<ServerContext>& ctx,
                                                         std::uint16_t port);

  explicit TcpListener(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  std::uint16_t Port() const { return port_; }
  // Accepts visitors for the tunnel at url until Close.
  void Start(std::shared_ptr<ServerContext> ctx, std::string url);
  void Close() override;

 private:
  boost::asio::ip::tcp::acceptor acceptor_;  // on its own strand
  std::uint16_t port_ = 0;
};

}  // namespace holvo::server
