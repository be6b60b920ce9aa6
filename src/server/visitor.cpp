#include "server/visitor.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "conn/address.h"
#include "conn/join.h"
#include "conn/logged_conn.h"
#include "msg/frame.h"
#include "server/guard.h"
#include "server/http_relay.h"
#include "server/join_loop.h"
#include "server/mux_visitor.h"
#include "server/pages.h"

namespace holvo::server {
namespace asio = boost::asio;

namespace {

// A spare that the client closed while it waited fails on its first
// write; the next one is tried instead.
constexpr int kProxyAttempts = 3;

enum class Start { kStarted, kTryAnother };

// On the loop of the join: tells the client whom the
// connection serves and hands it what was already read from the visitor.
// A spare that fails this write is closed and another one tried: the
// client had most likely closed it while it waited.
asio::awaitable<Start> startProxy(conn::ConnPtr proxy, std::string url, std::string visitorAddr,
                                  std::string alreadyRead) {
  // One write: a second one would wake the client for the message alone
  // and reach it only after that.
  msg::StartProxy start(std::move(url), std::move(visitorAddr));
  util::Error err = co_await msg::WriteMsg(*proxy, start, alreadyRead);
  if (err) {
    proxy->Debug("Failed to write StartProxy: %s", err.Message());
    proxy->Close();
    co_return Start::kTryAnother;
  }
  co_return Start::kStarted;
}

}  // namespace

namespace {

asio::awaitable<void> join(conn::ConnPtr visitor, conn::ConnPtr served) {
  co_await conn::Join(std::move(visitor), std::move(served));
}

}  // namespace

// Not a coroutine itself: the relay's or the join's frame is the only one
// held for as long as the visitor stays.
asio::awaitable<void> JoinVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor,
                                  conn::ConnPtr served, Route route, std::shared_ptr<RequestGate> gate) {
  visitor = ctx->metrics.Served(std::move(visitor), route.protocol);
  if (gate) {
    return RelayHttp(std::move(ctx), std::move(visitor), std::move(served), std::move(route), std::move(gate));
  }
  return join(std::move(visitor), std::move(served));
}

std::string VisitorAddress(const conn::Conn& visitor, const Route& route) {
  return route.visitorAddr.empty() ? conn::EndpointString(visitor.RemoteAddr()) : route.visitorAddr;
}

asio::awaitable<void> ServeVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor, Route route,
                                   std::string alreadyRead, std::shared_ptr<RequestGate> gate) {
  if (co_await ServeOverStream(ctx, visitor, route, alreadyRead, gate)) co_return;
  co_await ServeByProxy(std::move(ctx), std::move(visitor), std::move(route), std::move(alreadyRead),
                        std::move(gate));
}

asio::awaitable<void> ServeByProxy(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor, Route route,
                                   std::string alreadyRead, std::shared_ptr<RequestGate> gate) {
  for (int attempt = 0; route.client && attempt < kProxyAttempts; ++attempt) {
    conn::ConnPtr proxy = co_await route.client->pool.Take(ctx->settings.proxyWaitTimeout);
    if (!proxy) break;
    std::optional<asio::any_io_executor> loop = JoinLoop(visitor, proxy);
    if (!loop) {
      proxy->Warn("Cannot join with visitor %s on one loop", visitor->Id());
      proxy->Close();
      break;
    }
    Start started = co_await asio::co_spawn(
        *loop, startProxy(proxy, route.url, VisitorAddress(*visitor, route), alreadyRead),
        asio::use_awaitable);
    if (started == Start::kTryAnother) continue;
    ctx->metrics.CountIn(alreadyRead.size());
    co_await asio::co_spawn(*loop, JoinVisitor(ctx, visitor, proxy, route, gate), asio::use_awaitable);
    co_return;
  }
  ctx->metrics.Refused(Refusal::kNoProxy);
  visitor->Info("No proxy connection for %s came in time", route.url);
  if (route.protocol == "tcp") {
    visitor->Close();
  } else {
    // On the visitor's loop, which is this task's unless the visitor moved
    // to a spare that then failed.
    co_await asio::co_spawn(
        visitor->GetExecutor(),
        RespondAndClose(visitor, UnavailableResponse(route.url), ctx->settings.lingerAfterError),
        asio::use_awaitable);
  }
}

void SpawnVisitor(std::shared_ptr<ServerContext> ctx, conn::ConnPtr visitor, Route route,
                  std::string alreadyRead) {
  asio::co_spawn(visitor->GetExecutor(),
                 ServeVisitor(std::move(ctx), visitor, std::move(route), std::move(alreadyRead)),
                 CrashLogger(visitor));
}

}  // namespace holvo::server
