#include "server/mux_visitor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "conn/logged_conn.h"
#include "conn/loop_bridge.h"
#include "mux/connect_headers.h"
#include "mux/stream_conn.h"
#include "server/guard.h"
#include "server/join_loop.h"
#include "server/visitor.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// What the CONNECT names as its target: the public URL's host and port.
std::string authorityOf(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  return std::string(url.empty() ? "tunnel" : url);
}

// What was read already rides with the request, as it does behind
// StartProxy; a refused stream leaves it to the proxy connection. On the
// multiplexed connection's loop.
asio::awaitable<util::Result<mux::StreamConnPtr>> open(const ServerContext& ctx, mux::Session& session,
                                                       conn::Conn& visitor, const Route& route,
                                                       const std::string& alreadyRead) {
  mux::Headers headers{{":authority", authorityOf(route.url)},
                       {mux::kUrlHeader, route.url},
                       {mux::kClientAddrHeader, VisitorAddress(visitor, route)}};
  auto opened = co_await session.Open(std::move(headers), ctx.settings.proxyWaitTimeout, alreadyRead);
  if (opened.err) visitor.Debug("No stream for %s: %s", route.url, opened.err.Message());
  co_return opened;
}

// On the multiplexed connection's loop, where the visitor is too: the
// stream opens and the join runs without waking another thread. The
// visitor is served from here to its end: by a proxy connection, also on
// this loop, when no stream came.
asio::awaitable<void> serveOnStreamLoop(std::shared_ptr<ServerContext> ctx, std::shared_ptr<mux::Session> session,
                                        conn::ConnPtr visitor, Route route, std::string alreadyRead,
                                        std::shared_ptr<RequestGate> gate) {
  auto opened = co_await open(*ctx, *session, *visitor, route, alreadyRead);
  session.reset();
  if (opened.err) {
    co_await ServeByProxy(std::move(ctx), std::move(visitor), std::move(route), std::move(alreadyRead),
                          std::move(gate));
    co_return;
  }
  ctx->metrics.CountIn(alreadyRead.size());
  // The join is a task of its own, so that this frame (and its caller's),
  // which hold what the open and a fallback needed, are not kept for as
  // long as the visitor stays.
  conn::ConnPtr keep = visitor;
  asio::co_spawn(keep->GetExecutor(),
                 JoinVisitor(std::move(ctx), std::move(visitor), std::move(opened.value), std::move(route),
                             std::move(gate)),
                 CrashLogger(keep));
}

// A visitor that is itself a stream (forwarded by another node) cannot
// come to the multiplexed connection's loop, nor the stream to its: the
// stream is used from the visitor's loop, a hop per read and write, which
// still beats a proxy connection's start.
asio::awaitable<bool> bridgedOverStream(std::shared_ptr<ServerContext> ctx, std::shared_ptr<mux::Session> session,
                                        conn::ConnPtr visitor, const Route& route, const std::string& alreadyRead,
                                        std::shared_ptr<RequestGate> gate) {
  auto opened = co_await asio::co_spawn(session->GetExecutor(), open(*ctx, *session, *visitor, route, alreadyRead),
                                        asio::use_awaitable);
  if (opened.err) co_return false;
  conn::ConnPtr stream = conn::BridgeToLoop(opened.value, visitor->GetExecutor());
  ctx->metrics.CountIn(alreadyRead.size());
  co_await JoinVisitor(std::move(ctx), std::move(visitor), std::move(stream), route, std::move(gate));
  co_return true;
}

}  // namespace

asio::awaitable<bool> ServeOverStream(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor, Route& route,
                                      std::string& alreadyRead, std::shared_ptr<RequestGate> gate) {
  if (!route.client) co_return false;
  std::shared_ptr<mux::Session> session = route.client->mux.Pick();
  if (!session) co_return false;
  asio::any_io_executor muxLoop = session->GetExecutor();
  if (visitor->GetExecutor() == muxLoop) {
    co_await serveOnStreamLoop(std::move(ctx), std::move(session), std::move(visitor), std::move(route),
                               std::move(alreadyRead), std::move(gate));
    co_return true;
  }
  if (!MoveToLoop(visitor, muxLoop)) {
    co_return co_await bridgedOverStream(std::move(ctx), std::move(session), std::move(visitor), route,
                                         alreadyRead, std::move(gate));
  }
  // The visitor lives on the stream's loop from now on, and so does the
  // task that serves it: the open, the join and any fallback run there.
  // This one ends; waiting for that task would only wake this loop once
  // more when the visitor is done.
  asio::co_spawn(muxLoop,
                 serveOnStreamLoop(std::move(ctx), std::move(session), visitor, std::move(route),
                                   std::move(alreadyRead), std::move(gate)),
                 CrashLogger(visitor));
  co_return true;
}

}  // namespace holvo::server
