#include "server/mux_visitor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "conn/logged_conn.h"
#include "conn/loop_bridge.h"
#include "mux/connect_headers.h"
#include "mux/stream_conn.h"
#include "server/join_loop.h"
#include "server/visitor.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// What the CONNECT names as its target: the public URL's host and port.
std::string authorityOf(const std::string& url) {
  auto scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  auto path = rest.find('/');
  if (path != std::string::npos) rest.resize(path);
  return rest.empty() ? "tunnel" : rest;
}

}  // namespace

asio::awaitable<bool> ServeOverStream(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                      const Route& route, const std::string& alreadyRead,
                                      std::shared_ptr<RequestGate> gate) {
  if (!route.client) co_return false;
  std::shared_ptr<mux::Session> session = route.client->mux.Pick();
  if (!session) co_return false;
  mux::Headers headers{{":authority", authorityOf(route.url)},
                       {mux::kUrlHeader, route.url},
                       {mux::kClientAddrHeader, VisitorAddress(*visitor, route)}};
  asio::any_io_executor muxLoop = session->GetExecutor();
  // What was read already rides with the request, as it does behind
  // StartProxy; a refused stream leaves it to the proxy connection.
  auto opened = co_await asio::co_spawn(
      muxLoop, session->Open(std::move(headers), ctx->settings.proxyWaitTimeout, alreadyRead),
      asio::use_awaitable);
  if (opened.err) {
    visitor->Debug("No stream for %s: %s", route.url, opened.err.Message());
    co_return false;
  }
  conn::ConnPtr stream = opened.value;
  // A visitor that is itself a stream (forwarded by another node) cannot
  // come to this one's loop, nor this one to its: the stream is used from
  // the visitor's loop, a hop per read and write, which still beats a
  // proxy connection's start.
  if (!CanJoinOn(visitor, muxLoop)) stream = conn::BridgeToLoop(stream, visitor->GetExecutor());
  ctx->metrics.CountIn(alreadyRead.size());
  std::optional<asio::any_io_executor> loop = JoinLoop(visitor, stream);
  if (!loop) {
    visitor->Warn("Cannot join with stream %s on one loop", stream->Id());
    stream->Abort();
    visitor->Close();
    co_return true;
  }
  co_await asio::co_spawn(*loop, JoinVisitor(ctx, visitor, stream, route, gate), asio::use_awaitable);
  co_return true;
}

}  // namespace holvo::server
