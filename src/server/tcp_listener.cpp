/*
 * Binds a port, accepts visitors on it and routes each of them by the tunnel's url. Open binds and
 * Start launches the accept loop, whose handler sends a visitor with a local route to
 * SpawnVisitor, forwards it to the owning node in a cluster, or closes it. Start and Close call
 * shared_from_this, so a shared_ptr must already hold the listener.
 */
#include "server/tcp_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include "conn/dial.h"
#include "log/logger.h"
#include "server/guard.h"
#include "server/listen.h"
#include "server/node_forward.h"
#include "server/visitor.h"

namespace holvo::server {
namespace asio = boost::asio;
using asio::ip::tcp;

util::Result<std::shared_ptr<TcpListener>> TcpListener::Open(const std::shared_ptr<ServerContext>& ctx,
                                                             std::uint16_t port) {
  // The acceptor gets its own strand, where the loop is spawned and the close is dispatched, so
  // the two do not touch it at once.
  util::Result<tcp::acceptor> bound =
      conn::Listen(asio::make_strand(ctx->executor), tcp::endpoint(ctx->tcpHost, port));
  if (bound.err) return {nullptr, std::move(bound.err)};
  auto listener = std::make_shared<TcpListener>(std::move(bound.value));
  boost::system::error_code ec;
  // Read back from the socket because port 0 lets the system choose one.
  listener->port_ = listener->acceptor_.local_endpoint(ec).port();
  return {listener, {}};
}

namespace {

asio::awaitable<void> forwardTcp(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor, std::string url) {
  std::string owner = ctx->OwnerOf(url);
  if (owner.empty()) {
    visitor->Info("No node holds %s now", url);
    visitor->Close();
    co_return;
  }
  std::string visitorAddr = conn::EndpointString(visitor->RemoteAddr());
  co_await ForwardVisitor(std::move(ctx), visitor, std::move(owner), {"tcp", std::move(url), std::move(visitorAddr), {}});
}

}  // namespace

void TcpListener::Start(std::shared_ptr<ServerContext> ctx, std::string url) {
  auto self = shared_from_this();
  auto onAccept = [ctx, url](tcp::socket socket) {
    conn::ConnPtr visitor = conn::NewServerConn(std::move(socket), "vis", nullptr);
    // Looked up for each visitor, not once in Start: the tunnel can leave or reach this node while
    // the listener stays open.
    std::optional<Route> route = ctx->registry.Lookup(url);
    if (route) {
      SpawnVisitor(ctx, visitor, std::move(*route), {});
    } else if (ctx->cluster) {
      // Another node's tunnel, or one that moved there.
      asio::co_spawn(visitor->GetExecutor(), forwardTcp(ctx, visitor, url), CrashLogger(visitor));
    } else {
      visitor->Close();  // released while it connected
    }
  };
  asio::co_spawn(acceptor_.get_executor(), AcceptLoop(acceptor_, self, ctx->executor, std::move(onAccept)),
                 [url](std::exception_ptr crash) {
                   if (crash) log::Error("The listener of %s crashed", url);
                 });
}

void TcpListener::Close() {
  // The captured self keeps the acceptor alive until the close has run.
  asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

}  // namespace holvo::server
